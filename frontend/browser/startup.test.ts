import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifacts, callsOf, emit, openApp, startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const cardSize = { width: 314, height: 112 };

describe('start-up card', () => {
  it('waits for the connection, retries every two seconds, then continues to sign-in', async () => {
    let releaseFonts = () => {};
    const { page, errors, context } = await openApp(h, {
      viewport: cardSize,
      // the card is drawn before the web font arrives: the waiting text is measured again once it has
      fontsHeld: new Promise<void>((resolve) => {
        releaseFonts = resolve;
      }),
      setup: (mock) => {
        mock.script(
          'CheckConnectivity',
          { result: { internet_status: 'offline', api_status: 'unknown', cdn_status: 'unknown' } },
          // held until the waiting state has been looked at: a slow machine may reach the retry first
          { gate: 'retry', result: { internet_status: 'online', api_status: 'offline', cdn_status: 'online' } },
          { gate: 'back', result: { internet_status: 'online', api_status: 'online', cdn_status: 'online' } },
        );
      },
    });
    await page.getByText('Нет интернет-соединения').waitFor();
    await page.getByRole('progressbar', { name: 'Ожидаю восстановления соединения' }).waitFor();
    // in the wider stand-in font the waiting text overflows the card and scrolls; in the card's own
    // font it fits, and it stops once that font has arrived
    await page.locator('.card-meta-text.scrolling').waitFor();
    releaseFonts();
    await page.evaluate(() => document.fonts.ready);
    await page.locator('.card-meta-text:not(.scrolling)').waitFor();
    expect(await page.locator('.card-title').textContent()).toBe('Запуск лаунчера');
    expect(await page.locator('.card-meta').getAttribute('title')).toBe('Ожидаю восстановления соединения');
    await page.screenshot({ path: join(artifacts, 'startup-card-waiting.png') });
    expect(await callsOf(page, 'ShowUpdateWindow')).toHaveLength(1);

    await page.evaluate(() => window.__tavrolinMock!.release('retry'));
    await page.getByText('Сервисы Tavrolin недоступны').waitFor();
    // a text wider than the card scrolls and carries the full text as a hint
    await page.locator('.card-meta-text.scrolling').waitFor();
    expect(await page.locator('.card-meta').getAttribute('title')).toBe('Ожидаю восстановления сервисов Tavrolin');
    expect(await callsOf(page, 'CheckLauncherUpdate')).toHaveLength(0);
    await page.evaluate(() => window.__tavrolinMock!.release('back'));

    await page.getByRole('heading', { name: 'Авторизация' }).waitFor({ timeout: 10_000 });
    const calls = await page.evaluate(() =>
      window.__tavrolinMock!.calls.filter((c) => c.op === 'CheckConnectivity').map((c) => c.at),
    );
    expect(calls).toHaveLength(3);
    expect(calls[1]! - calls[0]!).toBeGreaterThanOrEqual(1900);
    expect(calls[2]! - calls[1]!).toBeGreaterThanOrEqual(1900);
    expect(await callsOf(page, 'CheckLauncherUpdate')).toHaveLength(1);
    expect(await callsOf(page, 'ShowMainWindow')).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('follows an update download on the card and shows why it failed', async () => {
    const { page, errors, context } = await openApp(h, {
      viewport: cardSize,
      setup: (mock) => {
        mock.setDefault('CheckLauncherUpdate', {
          result: {
            current_version: '1.0.31',
            latest_version: '1.0.32',
            update_available: true,
            url: 'https://cdn.invalid/launcher/Tavrolin-1.0.32.exe',
            sha256: 'f'.repeat(64),
          },
        });
        mock.script('ApplyLauncherUpdate', { gate: 'apply', error: 'verify update: sha256 mismatch' });
      },
    });
    await page.getByText('Обновление лаунчера').waitFor();
    await page.getByText('Скачиваем обновление...').waitFor();
    const bar = page.getByRole('progressbar');
    expect(await bar.getAttribute('aria-valuenow')).toBe('0');
    await expect.poll(() => callsOf(page, 'ApplyLauncherUpdate')).toEqual([
      ['https://cdn.invalid/launcher/Tavrolin-1.0.32.exe', 'f'.repeat(64)],
    ]);

    const MB = 1024 * 1024;
    await emit(page, 'update:progress', {
      stage: 'downloading',
      message: 'Скачиваем обновление...',
      progress: 42,
      downloaded_bytes: 21 * MB,
      total_bytes: 50 * MB,
      speed_bps: 2 * MB,
    });
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('42');
    expect(await page.locator('.card-meta').getAttribute('title')).toBe('42% • 21.0 МБ из 50.0 МБ • 2.00 МБ/с • осталось 15 с');
    await page.screenshot({ path: join(artifacts, 'startup-card-update.png') });

    // the connection drops: waiting bar, then a fresh sample
    await emit(page, 'update:progress', { stage: 'downloading', progress: -1, downloaded_bytes: 21 * MB, total_bytes: 50 * MB, speed_bps: 0 });
    await page.getByText('Соединение потеряно').waitFor();
    await page.getByRole('progressbar', { name: 'Ожидаю восстановления соединения' }).waitFor();

    await emit(page, 'update:progress', { stage: 'verifying', message: 'Проверяем файл обновления...', progress: 100 });
    await page.getByText('Проверяем файл обновления...').waitFor();
    // a late download event is ignored
    await emit(page, 'update:progress', { stage: 'downloading', message: 'Скачиваем обновление...', progress: 60, downloaded_bytes: 30 * MB, total_bytes: 50 * MB });
    await page.waitForTimeout(100);
    expect(await page.getByText('Проверяем файл обновления...').isVisible()).toBe(true);
    expect(await page.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');

    await emit(page, 'update:error', 'verify update: sha256 mismatch');
    await page.getByText('verify update: sha256 mismatch').waitFor();
    await page.screenshot({ path: join(artifacts, 'startup-card-error.png') });
    // A failed install is no wall: the player hears why and goes on to sign in.
    await page.evaluate(() => window.__tavrolinMock!.release('apply'));
    await page.getByText('Не удалось обновить лаунчер: verify update: sha256 mismatch. Попробуем позже.').waitFor();
    await page.locator('.signin-window').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('opens the main window for a remembered session and answers a second start', async () => {
    const { page, errors, context } = await openApp(h, { scenario: 'authed' });
    await page.locator('.main-window').waitFor();
    await page.getByText('Steve').waitFor();
    await expect.poll(() => page.locator('.boot-overlay').count()).toBe(0);
    await emit(page, 'app:second-instance');
    await page.getByText('Я уже запущен!').waitFor();

    await emit(page, 'auth:logout', { reason: 'revoked' });
    await page.getByText('Сеанс лаунчера завершён. Войдите снова.').waitFor();
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
