import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifacts, callsOf, openApp, startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe('first run', () => {
  it('shows the install page and installs into the chosen folder', async () => {
    const { page, errors, context } = await openApp(h, {
      scenario: 'first-run',
      viewport: { width: 660, height: 500 },
      setup: (mock) => {
        mock.script('ChooseLauncherInstallDirectory', { result: 'D:\\Игры\\Tavrolin Data' });
        mock.script('CompleteLauncherInstall', { error: 'create data root: access denied' }, { gate: 'install' });
      },
    });
    await page.getByRole('heading', { name: 'Где хранить данные Tavrolin?' }).waitFor();
    expect(await callsOf(page, 'ShowInstallWindow')).toHaveLength(1);
    expect(await callsOf(page, 'CheckConnectivity')).toHaveLength(0);
    await expect.poll(() => page.getByText('Первоначальная установка').isVisible()).toBe(true);
    expect(await page.locator('.install-header strong').textContent()).toBe('.tavrolin');
    const field = page.getByLabel('Папка данных');
    expect(await field.inputValue()).toBe('C:\\Users\\Player\\AppData\\Roaming\\.tavrolin');
    for (const name of ['Ярлык рядом с текущим файлом', 'Ярлык на рабочем столе', 'Добавить в меню приложений']) {
      expect(await page.getByRole('checkbox', { name }).isChecked()).toBe(true);
    }
    // the launcher installs on Linux: no Start menu, Windows search or .exe
    expect(await page.locator('.install-page').innerText()).not.toMatch(/Пуск|Windows|\.exe/);
    await page.screenshot({ path: join(artifacts, 'install-page.png') });

    // an empty folder is refused before any call
    await field.fill('   ');
    await page.getByRole('button', { name: 'Установить и запустить' }).click();
    await page.getByText('Выберите папку для данных Tavrolin.').waitFor();
    expect(await callsOf(page, 'CompleteLauncherInstall')).toHaveLength(0);

    await page.getByRole('button', { name: 'Обзор…' }).click();
    await expect.poll(() => field.inputValue()).toBe('D:\\Игры\\Tavrolin Data');
    expect(await callsOf(page, 'ChooseLauncherInstallDirectory')).toEqual([['   ']]);

    // a failure shows its text and the form is usable again
    await page.getByRole('checkbox', { name: 'Ярлык на рабочем столе' }).uncheck();
    await page.getByRole('button', { name: 'Установить и запустить' }).click();
    await page.getByText('create data root: access denied').waitFor();
    expect(await page.getByRole('button', { name: 'Установить и запустить' }).isEnabled()).toBe(true);

    await field.fill('  D:\\Игры\\Tavrolin Data  ');
    await page.getByRole('button', { name: 'Установить и запустить' }).click();
    await page.getByRole('button', { name: 'Устанавливаем…' }).waitFor();
    expect(await page.getByRole('button', { name: 'Устанавливаем…' }).isDisabled()).toBe(true);
    expect((await callsOf(page, 'CompleteLauncherInstall'))[1]).toEqual(['D:\\Игры\\Tavrolin Data', true, false, true]);

    await page.getByRole('button', { name: 'Закрыть' }).click();
    expect(await page.evaluate(() => window.__tavrolinMock!.quitRequested)).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('gives the install button the focus, so that Enter installs into the suggested folder', async () => {
    const { page, errors, context } = await openApp(h, { scenario: 'first-run', viewport: { width: 660, height: 500 } });
    const install = page.getByRole('button', { name: 'Установить и запустить' });
    await install.waitFor();
    await expect.poll(() => install.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Устанавливаем…' }).waitFor();
    expect(await callsOf(page, 'CompleteLauncherInstall')).toEqual([['C:\\Users\\Player\\AppData\\Roaming\\.tavrolin', true, true, true]]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('offers to use an existing installation and keeps the source shortcut off when it cannot be made', async () => {
    const { page, errors, context } = await openApp(h, {
      viewport: { width: 660, height: 500 },
      setup: (mock) => {
        mock.setDefault('GetLauncherInstallState', {
          result: {
            needs_setup: true,
            install_directory: 'C:\\Data\\.tavrolin',
            already_installed: true,
            current_exe: '',
            target_exe: '',
            launch_dir: '',
            source_shortcut_path: '',
            desktop_shortcut_path: '',
            start_menu_shortcut_path: '',
            can_create_source_shortcut: false,
          },
        });
      },
    });
    await page.getByText('В выбранной папке уже есть лаунчер Tavrolin. Он будет зарегистрирован как основной.').waitFor();
    expect(await page.locator('.install-page').innerText()).not.toMatch(/Пуск|Windows|\.exe/);
    const source = page.getByRole('checkbox', { name: 'Ярлык рядом с текущим файлом' });
    expect(await source.isChecked()).toBe(false);
    expect(await source.isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Использовать эту установку' }).click();
    await expect.poll(() => callsOf(page, 'CompleteLauncherInstall')).toEqual([['C:\\Data\\.tavrolin', false, true, true]]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
