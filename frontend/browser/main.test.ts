import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { MockLauncher } from '../src/mock/mockLauncher';
import { artifacts, callsOf, controlsUnderToasts, emit, openApp, startHarness } from './harness';
import type { Harness, OpenOptions } from './harness';
import { liveRegionsIn } from './probes';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** The element is on screen: its whole box lies inside the window. */
async function expectInside(page: Page, locator: Locator): Promise<void> {
  await locator.waitFor();
  const box = await locator.boundingBox();
  const viewport = page.viewportSize()!;
  expect(box, 'element has a box').not.toBeNull();
  expect(box!.x).toBeGreaterThanOrEqual(0);
  expect(box!.y).toBeGreaterThanOrEqual(0);
  expect(box!.x + box!.width).toBeLessThanOrEqual(viewport.width + 0.5);
  expect(box!.y + box!.height).toBeLessThanOrEqual(viewport.height + 0.5);
}

async function openMain(scenario: string, options: Omit<OpenOptions, 'scenario'> = {}) {
  const opened = await openApp(h, { scenario, ...options });
  await opened.page.locator('.main-window').waitFor();
  await opened.page.locator('.boot-overlay').waitFor({ state: 'detached' });
  return opened;
}

const focusWindow = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const playButton = (page: Page) => page.locator('.play-button');

describe('main window launch', () => {
  it('keeps toasts off the play button', async () => {
    const { page, errors, context } = await openMain('launch');
    await emit(page, 'app:second-instance');
    await page.locator('.toast.visible', { hasText: 'Я уже запущен!' }).waitFor();
    await page.waitForTimeout(300); // past the toast's slide-in
    const covered = await playButton(page).evaluate((button) => {
      const r = button.getBoundingClientRect();
      const points = [[r.left + 4, r.top + 4], [r.right - 4, r.top + 4], [r.left + 4, r.bottom - 4], [r.right - 4, r.bottom - 4]];
      return points.filter(([x, y]) => !button.contains(document.elementFromPoint(x, y))).map(([x, y]) => `${x},${y}:${document.elementFromPoint(x, y)?.className}`);
    });
    expect(covered, 'corners of the play button under something else').toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('plays an online server from stages and progress to the running game and its exit', async () => {
    const { page, errors, context } = await openMain('launch');
    await expectInside(page, page.getByRole('heading', { name: 'Classic' }));
    // the offline server cannot be played
    await page.getByRole('button', { name: /Techno/ }).click();
    expect(await playButton(page).isDisabled()).toBe(true);
    await page.getByRole('button', { name: /Classic/ }).click();

    await playButton(page).click();
    expect(await callsOf(page, 'LaunchMinecraft')).toEqual([['classic']]);
    const overlay = page.locator('.launch-overlay.visible');
    await expectInside(page, overlay.getByText('Загрузка клиента'));
    await expectInside(page, overlay.getByText(/Загрузка файлов: \d+ из 320/));
    await expectInside(page, overlay.getByText(/МБ \/ 96\.0 МБ/));
    await expectInside(page, overlay.getByText('7.50 МБ/с'));
    expect(await playButton(page).textContent()).toBe('Отменить');
    // folder and settings wait for the launch
    expect(await page.getByRole('button', { name: 'Папка клиента' }).isDisabled()).toBe(true);

    await expectInside(page, page.getByText('Игра запущена', { exact: true }).and(page.locator('.toast-message')));
    await expect.poll(() => playButton(page).textContent()).toBe('Игра запущена');
    expect(await playButton(page).isDisabled()).toBe(true);
    await page.locator('.launch-overlay').waitFor({ state: 'detached' });

    await emit(page, 'minecraft:exited', { running: false, pid: 0, server_code: '', external: false });
    await page.evaluate(() =>
      window.__tavrolinMock!.setDefault('GetMinecraftProcessState', { result: { running: false, pid: 0, server_code: '', external: false } }),
    );
    await expectInside(page, page.locator('.toast-message', { hasText: 'Игра закрыта' }));
    await expect.poll(() => playButton(page).textContent()).toBe('Играть');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('reads only the overlay\'s status line aloud, not every progress tick, and keeps the server list a list', async () => {
    const { page, errors, context } = await openMain('launch');
    expect(await page.locator('.server-list').getAttribute('role')).toBe('list');
    expect(await page.getByRole('list', { name: 'Серверы' }).getByRole('listitem').count()).toBeGreaterThan(1);
    await playButton(page).click();
    await page.locator('.launch-overlay.visible .launch-meta').getByText('%', { exact: false }).first().waitFor();
    const live = await page.evaluate(liveRegionsIn, '.launch-overlay');
    expect(live).toEqual(['launch-message clamp-2']);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('draws the skin head from a texture host that sends no CORS header, caching it only when readable', async () => {
    const { page, errors, context } = await openMain('launch');
    const head = page.locator('.titlebar .skin-head');
    await head.waitFor();
    await expect.poll(() => page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/skin.png')))).toBe(true);
    await page.waitForTimeout(300);
    const drawn = await head.screenshot();
    await head.evaluate((c: HTMLCanvasElement) => c.getContext('2d')!.clearRect(0, 0, c.width, c.height));
    const empty = await head.screenshot();
    expect(drawn.equals(empty), 'the head is drawn').toBe(false);
    // the page cannot read the picture back, so there is nothing to keep
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tavrolin.launcher.skin.')))).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('cancels during the download', async () => {
    const { page, errors, context } = await openMain('launch');
    await playButton(page).click();
    const cancel = page.locator('.launch-overlay').getByRole('button', { name: 'Отменить' });
    await cancel.waitFor();
    await cancel.click();
    await expectInside(page, page.locator('.toast-message', { hasText: 'Скачивание отменено' }));
    expect(await callsOf(page, 'CancelMinecraftLaunch')).toHaveLength(1);
    await expect.poll(() => playButton(page).textContent()).toBe('Играть');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('a double click on Play starts the launch and does not cancel it', async () => {
    const { page, errors, context } = await openMain('launch');
    // the button turns into Cancel between the two presses of one double click
    const box = (await playButton(page).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ clickCount: 1 });
    await page.mouse.up({ clickCount: 1 });
    await expect.poll(() => playButton(page).textContent()).toBe('Отменить');
    await expect.poll(() => playButton(page).isEnabled()).toBe(true);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await page.waitForTimeout(300);
    expect(await callsOf(page, 'LaunchMinecraft')).toEqual([['classic']]);
    expect(await callsOf(page, 'CancelMinecraftLaunch')).toHaveLength(0);
    // a click begun on Cancel still cancels
    await playButton(page).click();
    await expect.poll(() => callsOf(page, 'CancelMinecraftLaunch')).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('with the API offline shows the API text without calling the launch', async () => {
    const { page, errors, context } = await openMain('api-offline');
    await expectInside(page, page.locator('.connection-indicator', { hasText: 'API Tavrolin недоступен' }));
    await playButton(page).click();
    await expectInside(page, page.getByText('API Tavrolin временно недоступен. Не удалось проверить сессию.'));
    await expectInside(page, page.locator('.launch-title', { hasText: 'Ошибка запуска' }));
    expect(await callsOf(page, 'LaunchMinecraft')).toHaveLength(0);
    expect(await callsOf(page, 'AuthMe')).toHaveLength(1); // the boot's only
    expect(errors).toEqual([]);
    await context.close();
  });

  // The network cuts the download while the connection check finds everything up again: the overlay
  // says which download stopped, in the window's language, and «Повторить» runs the launch again.
  it.each([
    ['ru', 'Соединение прервано', 'Загрузка файлов клиента прервалась', 'Повторить', 'Отменить'],
    ['en', 'Connection lost', 'The download of the client files stopped', 'Retry', 'Cancel'],
  ] as const)('a download cut by the network says what stopped and offers to retry (%s)', async (language, title, message, retry, cancel) => {
    const { page, errors, context } = await openMain('launch', {
      setup: (mock: MockLauncher, lang) => {
        mock.settings = { ...mock.settings, language: lang as 'ru' | 'en' };
        let first = true;
        mock.setDefault('LaunchMinecraft', () => {
          const emit = (event: string, payload: unknown, ms: number) => setTimeout(() => mock.emit(event as never, payload as never), ms);
          if (!first) {
            emit('launch:stage', { stage: 'java', code: 'launch.stage.java', message: 'Подготавливаем Java', cancellable: true }, 50);
            return null;
          }
          first = false;
          emit('launch:stage', { stage: 'files', code: 'launch.stage.files', message: 'Начинаем скачивать обновление', cancellable: true,
            progress: 0, downloaded_bytes: 0, total_bytes: 8 * 1048576, speed_bps: 0 }, 50);
          emit('launch:progress', { code: 'launch.progress.files', message: 'Загрузка файлов: 3 из 8', file_index: 3, file_count: 8,
            progress: 30, downloaded_bytes: 2.5 * 1048576, total_bytes: 8 * 1048576, speed_bps: 1048576 }, 100);
          emit('launch:error', { message: 'files: download mods/c.jar: connection reset by peer', code: 'launch.error.files',
            kind: 'temporary_network' }, 900);
          return null;
        });
      },
      arg: language,
    });
    await playButton(page).click();
    const overlay = page.locator('.launch-overlay.visible');
    // the download's line and its time left, before the cut
    await expectInside(page, overlay.getByText(language === 'ru' ? 'осталось 6 с' : '6 s left'));
    await expectInside(page, overlay.locator('.launch-title', { hasText: title }));
    await expectInside(page, overlay.locator('.launch-message', { hasText: message }));
    expect(await overlay.locator('.launch-title').textContent()).not.toBe(await overlay.locator('.launch-message').textContent());
    if (language === 'en') expect(await overlay.textContent()).not.toMatch(/[\u0400-\u04ff]/);
    const again = overlay.getByRole('button', { name: retry });
    await expectInside(page, again);
    await again.click();
    await expect.poll(() => callsOf(page, 'LaunchMinecraft')).toEqual([['classic'], ['classic']]);
    await expectInside(page, overlay.getByRole('button', { name: cancel }));
    expect(await overlay.getByRole('button', { name: retry }).count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows a launch error in the overlay, cut to two lines with the whole text as a hint', async () => {
    const long = `Не удалось проверить подпись манифеста клиента: ${'подпись не сходится с ключом выпуска; '.repeat(8)}`;
    const { page, errors, context } = await openMain('launch-error', {
      setup: (mock: MockLauncher, text) => {
        mock.setDefault('LaunchMinecraft', () => {
          setTimeout(() => mock.emit('launch:error', text), 200);
          return null;
        });
      },
      arg: long,
    });
    await playButton(page).click();
    const message = page.locator('.launch-message');
    await expect.poll(() => message.getAttribute('title')).toBe(long);
    await expectInside(page, message);
    const lines = await message.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight || '20')));
    expect(lines).toBeLessThanOrEqual(2);
    expect(await playButton(page).textContent()).toBe('Играть');
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('the game console and the crash help', () => {
  it('shows the running game\'s lines by level, searches them, and turns into the crash help with its action', async () => {
    const { page, errors, context } = await openMain('game-console');
    await page.getByRole('button', { name: 'Консоль' }).click();
    const log = page.getByRole('log', { name: 'Вывод игры' });
    await expectInside(page, log.getByText('Setting user: Steve', { exact: false }));
    expect(await log.locator('.console-line.level-warn').count()).toBe(1);
    expect(await log.locator('.console-line.level-error').count()).toBe(3);  // the error, its exception and frame
    // new lines come while the end is in view
    await log.getByText('tick 9', { exact: false }).waitFor();
    await page.getByRole('searchbox', { name: 'Поиск по выводу' }).fill('TEXTURE');
    await page.getByText('Найдено строк: 2').waitFor();
    expect(await log.locator('.console-line').count()).toBe(2);
    await page.screenshot({ path: join(artifacts, 'browser-console.png') });
    await page.keyboard.press('Escape');

    await page.evaluate(() =>
      window.__tavrolinMock!.setDefault('GetMinecraftConsole', {
        result: {
          gameId: 'game-1', serverCode: 'classic', firstSeq: 0, running: false, logName: 'launch-1.log',
          lines: [{ text: 'Exception in thread "Render thread" java.lang.OutOfMemoryError: Java heap space', stream: 'err' }],
          exit: { exitCode: 1, signal: 0, durationMs: 65000 },
        },
      }),
    );
    await emit(page, 'minecraft:exited', { running: false, pid: 0, server_code: '', external: false, exitCode: 1, signal: 0, durationMs: 65000, logName: 'launch-1.log' });
    const dialog = page.getByRole('dialog', { name: 'Игра завершилась с ошибкой' });
    await expectInside(page, dialog.getByText('Игре не хватило памяти'));
    await expectInside(page, dialog.getByText('Код выхода: 1'));
    await expectInside(page, dialog.getByText('Время работы: 1 мин 05 с'));
    await dialog.getByRole('button', { name: 'Открыть настройки клиента' }).click();
    await expectInside(page, page.getByRole('dialog', { name: 'Настройки клиента' }).getByRole('slider', { name: 'Оперативная память' }));
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('main window requests and bans', () => {
  it('selects the server a protocol request names, whatever the letter case', async () => {
    const { page, errors, context } = await openMain('protocol');
    await expectInside(page, page.getByRole('heading', { name: 'Techno' }));
    await page.getByRole('button', { name: 'Настройки', exact: true }).click();
    await emit(page, 'protocol:open', { url: 'tavrolin://mcl?server=classic', target: 'mcl', server_code: 'ClAsSiC' });
    await expectInside(page, page.getByRole('heading', { name: 'Classic' }));
    // a request for another target changes nothing
    await emit(page, 'protocol:open', { url: 'tavrolin://open?server=techno', target: 'open', server_code: 'techno' });
    await page.waitForTimeout(100);
    expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe('Classic');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('keeps an ecosystem ban up and lets a game-server ban be dismissed for its id only', async () => {
    const eco = await openMain('ban-ecosystem');
    const notice = eco.page.getByRole('alertdialog');
    await expectInside(eco.page, notice.getByText('Вы забанены в экосистеме Tavrolin'));
    await expectInside(eco.page, notice.getByText('Экосистемная блокировка'));
    await expectInside(eco.page, notice.getByText('14.03.2025 в 00:00:00'));
    await expectInside(eco.page, notice.getByText('навсегда'));
    expect(await notice.getByRole('button', { name: 'Закрыть' }).count()).toBe(0);
    await eco.page.keyboard.press('Escape');
    expect(await notice.isVisible()).toBe(true);
    // sign-out goes straight to the sign-in window: no reload, no start-up card in between
    let loads = 0;
    eco.page.on('load', () => loads++);
    await eco.page.evaluate(() => {
      (window as unknown as { stays: boolean }).stays = true;
      new MutationObserver(() => {
        if (document.querySelector('.startup-card, .boot-overlay')) document.body.dataset.flashed = 'yes';
      }).observe(document.body, { childList: true, subtree: true });
    });
    await eco.page.getByRole('button', { name: 'Выйти из аккаунта' }).click();
    await eco.page.locator('.signin-card.visible').waitFor();
    expect(await callsOf(eco.page, 'AuthLogout')).toHaveLength(1);
    expect(await eco.page.evaluate(() => (window as unknown as { stays?: boolean }).stays)).toBe(true);
    expect(await eco.page.evaluate(() => document.body.dataset.flashed ?? '')).toBe('');
    expect(loads).toBe(0);
    expect(eco.errors).toEqual([]);
    await eco.context.close();

    const { page, errors, context } = await openMain('ban-project');
    await expectInside(page, page.getByText('Вы забанены на серверах Minecraft экосистемы Tavrolin'));
    await page.getByRole('alertdialog').getByRole('button', { name: 'Закрыть' }).click();
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    await focusWindow(page);
    await page.waitForTimeout(200);
    expect(await page.getByRole('alertdialog').count()).toBe(0);
    await page.evaluate(() => {
      const m = window.__tavrolinMock!;
      m.user = { ...m.user!, project_ban: { ...m.user!.project_ban!, id: 8 } };
    });
    await focusWindow(page);
    await expectInside(page, page.getByText('Вы забанены на серверах Minecraft экосистемы Tavrolin'));
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('client settings dialog', () => {
  it('shows the result toasts of the maintenance above the dialog', async () => {
    const { page, errors, context } = await openMain('maintenance');
    await page.getByRole('button', { name: 'Настройки клиента' }).click();
    const dialog = page.getByRole('dialog', { name: 'Настройки клиента' });
    await dialog.getByRole('button', { name: 'Проверить файлы' }).click();
    const toast = page.locator('.toast.visible', { hasText: 'Требуется восстановление' });
    await toast.waitFor();
    await page.waitForTimeout(300); // past the toast's slide-in
    const onTop = await toast.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    expect(onTop, 'the toast is not under the dialog or its backdrop').toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('warns above the maximum, shows the verify problems and moves the repair bar only for its server', async () => {
    const { page, errors, context } = await openMain('maintenance');
    await page.getByRole('button', { name: 'Настройки клиента' }).click();
    const dialog = page.getByRole('dialog', { name: 'Настройки клиента' });
    const memory = dialog.getByRole('textbox');
    await memory.waitFor();
    expect(await memory.inputValue()).toBe('4096');
    await memory.fill('99999');
    await memory.press('Tab');
    await expectInside(page, dialog.getByText('Для вашей системы можно выделить не более 12288 МБ'));
    expect(await memory.inputValue()).toBe('12288');
    await memory.fill('');
    await memory.blur();
    expect(await memory.inputValue()).toBe('12288');

    await dialog.getByRole('button', { name: 'Проверить файлы' }).click();
    await expectInside(
      page,
      page.locator('.toast-message', { hasText: 'Требуется восстановление: отсутствуют или повреждены — 3, лишние — 0, загрузка — 1.00 МБ' }),
    );
    await expectInside(page, dialog.getByText('Повреждены: 3, лишние: 0'));

    await dialog.getByRole('button', { name: 'Восстановить' }).click();
    // busy: neither Escape nor the close button closes the dialog
    await page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    expect(await dialog.isVisible()).toBe(true);
    // nor does saving, which would close it in the middle of the repair
    expect(await dialog.getByRole('button', { name: 'Сохранить' }).isDisabled()).toBe(true);
    const seen = new Set<string>();
    const bar = dialog.locator('.repair-progress [role="progressbar"]');
    while (await bar.count()) {
      const v = await bar.getAttribute('aria-valuenow').catch(() => null);
      if (v !== null) seen.add(v);
      await page.waitForTimeout(40);
    }
    expect([...seen].every((v) => ['0', '25', '50', '75', '100'].includes(v))).toBe(true);
    expect(seen.size).toBeGreaterThan(1);
    await expectInside(page, page.locator('.toast-message', { hasText: 'Клиент восстановлен: 3 файла, 1.00 МБ' }));

    // the toasts keep clear of the dialog's buttons
    expect(await controlsUnderToasts(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Сохранить' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await callsOf(page, 'SaveClientSettings')).toEqual([
      ['classic', { serverCode: 'classic', memoryMb: 12288, fullscreen: false, autoConnect: true }],
    ]);
    await expectInside(page, page.locator('.toast-message', { hasText: 'Настройки клиента Classic сохранены' }));
    expect(errors).toEqual([]);
    await context.close();
  });

  it('closes itself after the error toast when the settings cannot be loaded', async () => {
    const { page, errors, context } = await openMain('authed', {
      setup: (mock: MockLauncher) => mock.setDefault('GetClientSettings', { error: 'settings file is damaged' }),
    });
    await page.getByRole('button', { name: 'Настройки клиента' }).click();
    await expectInside(page, page.locator('.toast-message', { hasText: 'Не удалось загрузить настройки клиента' }));
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('main window keyboard', () => {
  it('reaches every control with Tab in order, shows the focus, and works dialogs with Enter and Escape', async () => {
    const { page, errors, context } = await openMain('authed');
    const order: string[] = [];
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press('Tab');
      const info = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const style = getComputedStyle(el);
        return { name: (el.getAttribute('aria-label') || el.textContent || '').trim(), outline: style.outlineStyle };
      });
      order.push(info.name);
      expect(info.outline, `focus ring on ${info.name}`).not.toBe('none');
    }
    const at = (name: string) => order.findIndex((n) => n.startsWith(name));
    expect(at('Steve')).toBeGreaterThanOrEqual(0);
    // there is no news feed, so there is no news page to go to
    expect(order.filter((n) => n.startsWith('Новости'))).toEqual([]);
    expect(at('Серверы')).toBeLessThan(at('Настройки'));
    expect(at('Настройки')).toBeLessThan(at('Classic'));
    expect(at('Classic')).toBeLessThan(at('Techno'));
    expect(at('Techno')).toBeLessThan(at('Папка клиента'));
    expect(at('Папка клиента')).toBeLessThan(at('Настройки клиента'));
    expect(at('Настройки клиента')).toBeLessThan(at('Играть'));

    await page.getByRole('button', { name: 'Настройки клиента' }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Настройки клиента' });
    await dialog.getByRole('textbox').waitFor();
    // focus stays inside the dialog
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // focus returns to the button that opened the dialog
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Настройки клиента');
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('main window screenshots', () => {
  it.each([
    ['dark', 'ru'],
    ['light', 'ru'],
    ['dark', 'en'],
    ['light', 'en'],
  ] as const)('%s theme, %s', async (theme, language) => {
    const { page, errors, context } = await openMain('launch', {
      setup: (mock: MockLauncher, arg) => {
        const [t, l] = arg as [string, string];
        mock.settings = { ...mock.settings, theme: t as never, language: l as never };
      },
      arg: [theme, language],
    });
    const shot = (name: string) => page.screenshot({ path: join(artifacts, `main-${name}-${theme}-${language}.png`) });
    await page.locator('.skin-head').waitFor();
    await page.waitForTimeout(150);
    await shot('idle');

    await page.locator('.server-actions button').nth(1).click();
    await page.getByRole('dialog').getByRole('textbox').waitFor();
    await shot('client-settings');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await playButton(page).click();
    await page.locator('.launch-overlay.visible .launch-meta span:not(:empty)').first().waitFor();
    await page.waitForTimeout(300);
    await shot('launching');
    await page.locator('.launch-overlay').waitFor({ state: 'detached', timeout: 15_000 });

    await page.locator('.top-menu-item').nth(1).click();
    await page.locator('.settings-page').waitFor();
    await shot('settings');

    await page.evaluate(() => {
      const m = window.__tavrolinMock!;
      m.user = {
        ...m.user!,
        project_ban: { id: 7, reason: 'Использование читов', banned_at: '2025-03-13T21:00:00Z', banned_until: '2025-04-13T21:00:00Z', banned_by_username: 'moderator', active: true },
      };
    });
    await focusWindow(page);
    await page.getByRole('alertdialog').waitFor();
    await shot('ban');
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('launcher settings page', () => {
  it('saves one changed key, exports diagnostics, resets, and reports a folder that cannot be opened', async () => {
    const { page, errors, context } = await openMain('authed', {
      setup: (mock: MockLauncher) => {
        mock.setDefault('OpenLauncherLogsFolder', { error: 'xdg-open failed' });
        mock.setDefault('ExportDiagnostics', { delayMs: 300, result: { path: '/home/player/tavrolin-diagnostics.zip', fileCount: 3, totalBytes: 1024 } });
      },
    });
    await page.getByRole('button', { name: 'Настройки', exact: true }).click();
    // the select is named by its label and its value
    await page.getByRole('button', { name: /^Поведение при запуске игры ./ }).click();
    await page.getByRole('option', { name: 'Свернуть в трей' }).click();
    await expect.poll(() => callsOf(page, 'SaveLauncherSettings')).toEqual([
      [{ theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'tray' }],
    ]);

    const exportButton = page.getByRole('button', { name: 'Сохранить диагностику' });
    await exportButton.click();
    const running = page.getByRole('button', { name: 'Собираем диагностику…' });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    await expectInside(page, page.locator('.toast-message', { hasText: 'Диагностика сохранена: /home/player/tavrolin-diagnostics.zip' }));

    await page.getByRole('button', { name: 'Открыть папку журналов' }).click();
    await expectInside(page, page.locator('.toast-message', { hasText: 'Не удалось открыть папку' }));

    await page.getByRole('button', { name: 'Сбросить' }).click();
    await expectInside(page, page.locator('.toast-message', { hasText: 'Настройки сброшены' }));
    expect(await controlsUnderToasts(page)).toEqual([]);
    expect(await callsOf(page, 'ResetLauncherSettings')).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});
