import { describe, expect, it } from 'vitest';
import type { UpdateProgressPayload } from '../bridge/types';
import { applyUpdateProgress, idleUpdateMemory, updateMeta } from './updateProgress';
import type { UpdateMemory } from './updateProgress';
import { translate } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';

const MB = 1024 * 1024;
const start: UpdateMemory = { ...idleUpdateMemory, stage: 'downloading', order: 0 };

/** Feeds events in order; returns what the card shows after each (null for an ignored event). */
function run(events: UpdateProgressPayload[]) {
  let memory = start;
  return events.map((e) => {
    const next = applyUpdateProgress(memory, e);
    if (!next) return null;
    memory = next.memory;
    return { ...next.view, speed: next.memory.speed, total: next.memory.total };
  });
}

describe('applyUpdateProgress', () => {
  it('ignores a late downloading event after verifying, and unknown stages', () => {
    const views = run([
      { stage: 'downloading', progress: 90, downloaded_bytes: 9 * MB, total_bytes: 10 * MB, speed_bps: MB },
      { stage: 'verifying', message: 'Проверяем файл обновления...', progress: 100 },
      { stage: 'downloading', progress: 95, downloaded_bytes: 9.5 * MB, total_bytes: 10 * MB },
      { stage: 'unpacking', progress: 10 },
      { stage: 'installing', message: 'Применяем обновление...', progress: 100 },
    ]);
    expect(views.map((v) => v && [v.subtitle, v.progress, v.meta])).toEqual([
      ['Обновляем лаунчер...', 90, '90% • 9.00 МБ из 10.0 МБ • 1.00 МБ/с • осталось 1 с'],
      ['Проверяем файл обновления...', 100, ''],
      null,
      null,
      ['Применяем обновление...', 100, ''],
    ]);
  });

  it('drops a download event that reports fewer bytes, and keeps the known total when the event has none', () => {
    const views = run([
      { stage: 'downloading', progress: 20, downloaded_bytes: 2 * MB, total_bytes: 10 * MB },
      { stage: 'downloading', progress: 10, downloaded_bytes: 1 * MB, total_bytes: 10 * MB },
      { stage: 'downloading', progress: 0, downloaded_bytes: 3 * MB, total_bytes: 0 },
    ]);
    expect(views[1]).toBeNull();
    expect(views[2]).toMatchObject({ progress: 30, total: 10 * MB, meta: '30% • 3.00 МБ из 10.0 МБ' });
  });

  it('never moves the download bar backwards', () => {
    const views = run([
      { stage: 'downloading', progress: 40, downloaded_bytes: 4 * MB, total_bytes: 10 * MB },
      { stage: 'downloading', progress: 12, downloaded_bytes: 4 * MB, total_bytes: 40 * MB },
    ]);
    expect(views[1]?.progress).toBe(40);
  });

  it('smooths the speed at 0.28, waits on -1, and starts afresh after waiting', () => {
    const views = run([
      { stage: 'downloading', progress: 10, downloaded_bytes: MB, total_bytes: 10 * MB, speed_bps: 1000 },
      { stage: 'downloading', progress: 20, downloaded_bytes: 2 * MB, total_bytes: 10 * MB, speed_bps: 2000 },
      { stage: 'downloading', progress: -1, downloaded_bytes: 2 * MB, total_bytes: 10 * MB, speed_bps: 0 },
      { stage: 'downloading', progress: 30, downloaded_bytes: 3 * MB, total_bytes: 10 * MB, speed_bps: 5000 },
    ]);
    expect(views[0]?.speed).toBe(1000);
    expect(views[1]?.speed).toBeCloseTo(1000 * 0.72 + 2000 * 0.28);
    expect(views[2]).toMatchObject({ subtitle: 'Соединение потеряно', meta: 'Ожидаю восстановления соединения', waiting: true, progress: 20 });
    expect(views[3]).toMatchObject({ speed: 5000, waiting: false, subtitle: 'Обновляем лаунчер...' });
    expect(views[3]?.meta).toBe('30% • 3.00 МБ из 10.0 МБ • 4.88 КБ/с • осталось 25 мин');
  });

  it('treats a missing stage as downloading and clamps the reported progress', () => {
    const views = run([{ progress: 180, message: 'Скачиваем обновление...' }]);
    expect(views[0]).toMatchObject({ progress: 100, meta: '100%', subtitle: 'Скачиваем обновление...' });
  });
});

describe('updateMeta', () => {
  it.each([
    [0, 0, 0, 0, '0%'],
    [49.6, 600, 0, 0, '50%'],
    [99.5, 12 * MB, 10 * MB, 0, '100% • 10.0 МБ из 10.0 МБ'],
    [5, 512.4, 2048, 300.6, '5% • 512 Б из 2.00 КБ • 301 Б/с • осталось 6 с'],
  ])('%s%% %s of %s at %s', (progress, downloaded, total, speed, text) => {
    expect(updateMeta(progress, downloaded, total, speed)).toBe(text);
  });

  it('speaks English with English units and the time left', () => {
    const en = (key: TextKey, params?: TextParams) => translate('en', key, params);
    expect(updateMeta(40, 4 * MB, 10 * MB, MB, en, 'en')).toBe('40% • 4.00 MB of 10.0 MB • 1.00 MB/s • 6 s left');
  });
});

describe('the update card in the player\'s language', () => {
  const en = (key: TextKey, params?: TextParams) => translate('en', key, params);
  it.each([
    ['a known code', { stage: 'verifying', code: 'update.stage.verifying', message: 'Проверяем файл обновления...', progress: 100 }, 'Checking the update file...'],
    ['an unknown code falls back to the message', { stage: 'installing', code: 'update.stage.new', message: 'Что-то новое', progress: 100 }, 'Что-то новое'],
    ['no code and no message', { stage: 'downloading', progress: 5 }, 'Updating the launcher...'],
    ['a lost connection', { stage: 'downloading', progress: -1 }, 'Connection lost'],
  ] as const)('%s', (_name, payload, subtitle) => {
    const next = applyUpdateProgress(start, payload, en, 'en');
    expect(next?.view.subtitle).toBe(subtitle);
    expect(next?.view.meta).not.toMatch(/[\u0400-\u04ff]/);
  });
});
