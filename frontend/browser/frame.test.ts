import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, emit, openApp, startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const documentState = () => {
  const el = document.documentElement;
  return {
    theme: el.dataset.theme,
    preference: el.dataset.themePreference,
    background: el.dataset.themeBackground,
    lang: el.lang,
    classes: [...el.classList].filter((c) => c.startsWith('theme-')),
    image: el.style.getPropertyValue('--theme-background-image'),
  };
};

describe('page frame', () => {
  it('applies the loaded settings and follows the system theme while it is chosen', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.settings = { theme: 'system', language: 'en', developerMode: true, gameLaunchBehavior: 'default' };
      },
    });
    await page.emulateMedia({ colorScheme: 'light' });
    // the sign-in speaks the loaded language
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await expect.poll(() => page.evaluate(documentState)).toEqual({
      theme: 'light',
      preference: 'system',
      background: 'solid',
      lang: 'en',
      classes: ['theme-system'],
      image: 'none',
    });
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    // developer mode shows the version in the title bar
    await page.getByText('v1.0.31').waitFor();

    await emit(page, 'launcher:settings-changed', { theme: 'neon', language: 'xx', developerMode: false, gameLaunchBehavior: 'tray' });
    await expect.poll(() => page.evaluate(documentState)).toMatchObject({ theme: 'dark', preference: 'dark', lang: 'ru', classes: ['theme-dark'] });
    expect(await page.getByText('v1.0.31').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('forwards console errors to the launcher log once per two seconds', async () => {
    const { page, errors, context } = await openApp(h);
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    await page.evaluate(() => {
      // the same error raised from the same place twice
      for (let i = 0; i < 2; i++) console.error('render failed', new Error('bad state'));
      void Promise.reject(new Error('nobody caught me'));
    });
    await expect
      .poll(async () => (await callsOf(page, 'LogFrontend')).map((c) => (c[0] as { component: string }).component))
      .toEqual(expect.arrayContaining(['bootstrap', 'console', 'promise']));
    const entries = (await callsOf(page, 'LogFrontend')).map((c) => c[0] as { level: string; component: string; message: string });
    expect(entries.filter((e) => e.message === 'render failed Error: bad state')).toHaveLength(1);
    expect(entries.find((e) => e.component === 'promise')).toMatchObject({ level: 'error', message: 'nobody caught me' });
    // the rejection raised on purpose is the only page error
    expect(errors.map((e) => e.message)).toEqual(['nobody caught me']);
    await context.close();
  });

  it('moves the window from a press on the bar, but not from its buttons', async () => {
    const { page, errors, context } = await openApp(h);
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    const drags = () => page.evaluate(() => window.__tavrolinMock!.dragRequests);
    await page.locator('.titlebar-title').click();
    expect(await drags()).toBe(1);
    await page.getByRole('button', { name: 'Свернуть' }).click();
    await page.locator('.titlebar-title').click({ button: 'right' });
    expect(await drags()).toBe(1);
    // window buttons draw their own icons
    expect(await page.locator('.window-button svg').count()).toBe(3);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows the window\'s real state when the window manager does not maximise it', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.maximiseRefused = true;
      },
    });
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    await page.getByRole('button', { name: 'Развернуть' }).click();
    await page.locator('.titlebar-title').dblclick();
    await expect.poll(() => page.evaluate(() => window.__tavrolinMock!.runtimeCalls.filter((c) => c.op === 'maximise').length)).toBe(2);
    await page.waitForTimeout(600);
    expect(await page.getByRole('button', { name: 'Восстановить' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Развернуть' }).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('toggles maximise on a double click of the bar but not of its buttons, and keeps four toasts', async () => {
    const { page, errors, context } = await openApp(h);
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    await page.locator('.titlebar-title').dblclick();
    await expect.poll(() => page.evaluate(() => window.__tavrolinMock!.maximised)).toBe(true);
    await page.getByRole('button', { name: 'Восстановить' }).waitFor();
    await page.getByRole('button', { name: 'Свернуть' }).dblclick();
    expect(await page.evaluate(() => window.__tavrolinMock!.maximised)).toBe(true);
    await page.getByRole('button', { name: 'Восстановить' }).click();
    await expect.poll(() => page.evaluate(() => window.__tavrolinMock!.maximised)).toBe(false);

    for (let i = 0; i < 5; i++) await emit(page, 'app:second-instance');
    await expect.poll(() => page.locator('.toast').count()).toBe(4);
    // toast icons are drawn, not taken from an emoji font
    expect(await page.locator('.toast-icon svg').count()).toBe(4);
    expect(errors).toEqual([]);
    await context.close();
  });
});
