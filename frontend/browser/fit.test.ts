import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { MockLauncher } from '../src/mock/mockLauncher';
import { artifacts, callsOf, emit, openApp, startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function box(page: Page, locator: Locator) {
  await locator.waitFor();
  const b = (await locator.boundingBox())!;
  const v = page.viewportSize()!;
  return { ...b, inside: b.x >= 0 && b.y >= 0 && b.x + b.width <= v.width + 0.5 && b.y + b.height <= v.height + 0.5 };
}

const longError = `Не удалось установить лаунчер: ${'каталог недоступен для записи, проверьте права и свободное место на диске; '.repeat(6)}`;

describe('texts fit their windows', () => {
  it('keeps an install error in sight at 660×500 and opens one folder dialog for a double click', async () => {
    const { page, errors, context } = await openApp(h, {
      scenario: 'first-run',
      viewport: { width: 660, height: 500 },
      setup: (mock: MockLauncher, text) => {
        mock.setDefault('ChooseLauncherInstallDirectory', { gate: 'picker', result: '/home/player/Games' });
        mock.setDefault('CompleteLauncherInstall', { error: text as string });
        mock.setDefault('GetLauncherInstallState', {
          result: { ...(mock as unknown as { installState?: unknown }), needs_setup: true, install_directory: '/home/player/.tavrolin', already_installed: true, can_create_source_shortcut: true, current_exe: '', target_exe: '', launch_dir: '', source_shortcut_path: '', desktop_shortcut_path: '', start_menu_shortcut_path: '' },
        });
      },
      arg: longError,
    });
    const browse = page.getByRole('button', { name: 'Обзор…' });
    await browse.dblclick();
    await page.waitForTimeout(100);
    expect(await callsOf(page, 'ChooseLauncherInstallDirectory')).toHaveLength(1);
    await page.evaluate(() => window.__tavrolinMock!.release('picker'));
    await expect.poll(() => page.getByRole('textbox').inputValue()).toBe('/home/player/Games');

    await page.getByRole('button', { name: 'Использовать эту установку' }).click();
    const error = page.getByRole('alert');
    await page.screenshot({ path: join(artifacts, 'install-long-error.png') });
    const b = await box(page, error);
    expect(b, JSON.stringify(b)).toMatchObject({ inside: true });
    expect(await error.getAttribute('title')).toBe(longError.trim());
    expect((await box(page, page.locator('.notice'))).inside).toBe(true);
    // nothing scrolls out of sight
    expect(await page.locator('.install-body').evaluate((el) => el.scrollHeight - el.clientHeight)).toBeLessThanOrEqual(0);
    await page.locator('.install-header h1').click();
    await page.getByRole('button', { name: 'Закрыть' }).first().hover();
    expect(await page.evaluate(() => window.__tavrolinMock!.dragRequests)).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('keeps a long update error and the second-start toast inside the 314×112 card', async () => {
    const { page, errors, context } = await openApp(h, {
      viewport: { width: 314, height: 112 },
      setup: (mock: MockLauncher, text) => {
        mock.setDefault('CheckLauncherUpdate', {
          result: { current_version: '1.0.31', latest_version: '1.0.32', update_available: true, url: 'https://cdn.invalid/u', sha256: 'a'.repeat(64) },
        });
        // the install stays under way while the launcher reports its failure on the card
        mock.setDefault('ApplyLauncherUpdate', { delayMs: 60_000, error: text as string });
      },
      arg: longError,
    });
    await expect.poll(() => callsOf(page, 'ApplyLauncherUpdate').then((c) => c.length)).toBe(1);
    await emit(page, 'update:error', longError);
    const error = page.locator('.card-error');
    const b = await box(page, error);
    expect(b, JSON.stringify(b)).toMatchObject({ inside: true });
    expect(await error.getAttribute('title')).toBeTruthy();
    await emit(page, 'app:second-instance');
    const toast = page.locator('.toast.visible');
    await page.waitForTimeout(300);
    const t = await box(page, toast);
    expect(t, JSON.stringify(t)).toMatchObject({ inside: true });
    // the toast covers neither the title nor the error
    const title = await box(page, page.locator('.card-title'));
    expect(t.y + t.height).toBeLessThanOrEqual(title.y);
    expect(t.x + t.width).toBeLessThanOrEqual((await box(page, page.getByRole('button', { name: 'Закрыть лаунчер' }))).x);
    await page.screenshot({ path: join(artifacts, 'startup-card-long-error.png') });
    // the card is the window: a press on it moves the window, its close button does not
    await page.locator('.card-title').click();
    expect(await page.evaluate(() => window.__tavrolinMock!.dragRequests)).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});
