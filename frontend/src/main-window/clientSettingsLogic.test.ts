import { describe, expect, it } from 'vitest';
import { commitMemory, mergeClientSettings, mergeLimits, repairProgressFor, repairProgressText, sliderFill, typeMemory } from './clientSettingsLogic';

const limits = mergeLimits({ recommendedMemoryMb: 4096, minimumMemoryMb: 2048, maximumMemoryMb: 12288, sliderStepMb: 256 });

describe('memory field', () => {
  it.each([
    // typed text, current value → field text, value
    ['8192', 4096, '8192', 8192],
    ['8a1b9c2', 4096, '8192', 8192],
    ['99999', 4096, '99999', 12288],
    ['512', 4096, '512', 2048],
    ['', 4096, '', 4096],
  ])('typing %j', (text, current, fieldText, value) => {
    expect(typeMemory(text, current, limits)).toEqual({ text: fieldText, value });
  });

  it.each([
    // typed text, current value → value, field text, above maximum
    ['99999', 4096, 12288, '12288', true],
    ['12288', 4096, 12288, '12288', false],
    ['1000', 4096, 2048, '2048', false],
    ['', 6144, 6144, '6144', false],
    ['abc', 6144, 6144, '6144', false],
    ['', Number.NaN, 4096, '4096', false],
  ])('committing %j', (text, current, value, fieldText, above) => {
    expect(commitMemory(text, current, limits)).toEqual({ value, text: fieldText, aboveMaximum: above });
  });

  it.each([
    [2048, 0],
    [12288, 100],
    [7168, 50],
    [99999, 100],
  ])('slider fill at %i is %i %%', (value, fill) => {
    expect(sliderFill(value, limits)).toBe(fill);
  });

  it('fills nothing for an empty range and keeps defaults for missing or ill-typed answer fields', () => {
    const empty = mergeLimits({});
    expect(empty).toEqual({ totalMemoryMb: 0, recommendedMemoryMb: 2048, minimumMemoryMb: 2048, maximumMemoryMb: 2048, sliderStepMb: 256 });
    expect(sliderFill(4096, empty)).toBe(0);
    expect(mergeClientSettings({ serverCode: 'other', memoryMb: '6', fullscreen: true }, 'classic')).toEqual({
      serverCode: 'classic', memoryMb: 2048, fullscreen: true, autoConnect: true,
    });
  });
});

describe('repair progress', () => {
  const event = (serverCode: unknown, progress: unknown = 40) => ({
    serverCode, progress, downloadedBytes: 10, totalBytes: 20, currentFile: 'a', fileIndex: 1, fileTotal: 2, speedBps: 5,
  });
  it.each([
    [event('classic'), 40],
    [event('CLASSIC'), 40],
    [event('classic', 140), 100],
    [event('classic', -3), 0],
    [event('techno'), null],
    [event(undefined), null],
    [null, null],
  ])('%#', (payload, progress) => {
    expect(repairProgressFor(payload, 'classic')?.progress ?? null).toBe(progress);
  });
});

// The repair says how long it has left once its speed is known.
describe('repair progress line', () => {
  const MB = 1024 * 1024;
  const at = (downloaded: number, total: number, speed: number) => ({
    serverCode: 'main', progress: total > 0 ? (downloaded * 100) / total : 0, downloadedBytes: downloaded, totalBytes: total,
    currentFile: 'mods/a.jar', fileIndex: 1, fileTotal: 4, speedBps: speed,
  });
  it.each([
    ['starting, nothing known', at(0, 0, 0), '0% · 0 Б из 0 Б', '0% · 0 B of 0 B'],
    ['no speed yet', at(MB, 4 * MB, 0), '25% · 1.00 МБ из 4.00 МБ', '25% · 1.00 MB of 4.00 MB'],
    ['speed and time left', at(MB, 4 * MB, MB), '25% · 1.00 МБ из 4.00 МБ · 1.00 МБ/с · осталось 3 с', '25% · 1.00 MB of 4.00 MB · 1.00 MB/s · 3 s left'],
    ['done', at(4 * MB, 4 * MB, MB), '100% · 4.00 МБ из 4.00 МБ · 1.00 МБ/с', '100% · 4.00 MB of 4.00 MB · 1.00 MB/s'],
  ])('%s', (_name, p, ru, en) => {
    expect(repairProgressText(p, 'ru')).toBe(ru);
    expect(repairProgressText(p, 'en')).toBe(en);
  });
});
