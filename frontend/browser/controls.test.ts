import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
let page: Page;
beforeAll(async () => {
  h = await startHarness();
  page = await h.browser.newPage({ viewport: { width: 600, height: 400 } });
  await page.goto(`${h.baseUrl}__walks/gallery.html`);
});
afterAll(async () => {
  await h?.close();
});

const changes = () => page.evaluate(() => window.__changes);
const activeOption = () => page.locator('.select-option.active').textContent();

describe('shared controls', () => {
  it('moves through the select list with the keyboard, skipping disabled options', async () => {
    const button = page.getByRole('button', { name: 'Тема' });
    await button.focus();
    await page.keyboard.press('ArrowDown');
    await page.getByRole('listbox').waitFor();
    expect(await activeOption()).toContain('Тёмная');
    await page.keyboard.press('ArrowDown'); // past the disabled option
    expect(await activeOption()).toBe('Светлая');
    await page.keyboard.press('ArrowDown'); // wraps around
    expect(await activeOption()).toBe('Как в системе');
    await page.keyboard.press('End');
    expect(await activeOption()).toBe('Светлая');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('listbox').count()).toBe(0);
    expect(await changes()).toEqual([]);

    await page.keyboard.press('Enter');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    expect(await changes()).toEqual(['system']);
    expect(await page.getByRole('listbox').count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.classList.contains('select-button'))).toBe(true);

    // choosing the current value again calls nobody
    await page.keyboard.press(' ');
    await page.keyboard.press('Enter');
    expect(await changes()).toEqual(['system']);
    expect(await button.textContent()).toContain('Как в системе');
  });

  it('closes the list on a press outside and on Tab, and ignores clicks on disabled options', async () => {
    const button = page.getByRole('button', { name: 'Тема' });
    await button.click();
    await page.getByRole('option', { name: 'Сепия' }).click({ force: true });
    expect(await page.getByRole('listbox').count()).toBe(1);
    await page.mouse.click(500, 350);
    expect(await page.getByRole('listbox').count()).toBe(0);
    await button.click();
    await page.keyboard.press('Tab');
    expect(await page.getByRole('listbox').count()).toBe(0);
    expect(await changes()).toEqual(['system']);
  });

  it('switches, and closes the modal on Escape and on the overlay but not on a click inside', async () => {
    const sw = page.getByRole('switch', { name: 'Режим разработчика' });
    await sw.click();
    expect(await sw.getAttribute('aria-checked')).toBe('true');

    await page.getByRole('button', { name: 'open modal' }).click();
    const dialog = page.getByRole('dialog', { name: 'Настройки клиента' });
    await dialog.waitFor();
    await page.getByLabel('inside').click();
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);

    await page.getByRole('button', { name: 'open modal' }).click();
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    expect(await dialog.count()).toBe(0);
  });
});

describe('controls for screen readers', () => {
  it('names the select with its label and its value', async () => {
    const button = page.locator('.select-button').first();
    expect(await button.ariaSnapshot()).toMatch(/button "Тема (Тёмная|Светлая|Как в системе)"/);
  });

  it('lets the keyboard reach the help marker, which carries its help as its description', async () => {
    const marker = page.getByRole('button', { name: 'Память' });
    await marker.focus();
    expect(await page.evaluate(() => document.activeElement?.classList.contains('tooltip-marker'))).toBe(true);
    // the description is there before the help is shown, so it is read with the name
    const described = await marker.evaluate((el) =>
      (el.getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map((id) => document.getElementById(id)?.textContent ?? '')
        .join(' '),
    );
    expect(described).toBe('Сколько памяти выделить игре.');
    expect(await page.locator('.tooltip-popup').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.locator('.tooltip-popup').count()).toBe(0);
  });
});

describe('error boundary', () => {
  it('shows a way back instead of a blank page when rendering fails', async () => {
    await page.getByRole('button', { name: 'break rendering' }).click();
    const alert = page.getByRole('alert').filter({ hasText: 'Что-то пошло не так' });
    await alert.waitFor();
    expect(await alert.textContent()).toContain('render failed on purpose');
    // the rest of the page keeps working
    expect(await page.getByRole('switch', { name: 'Режим разработчика' }).count()).toBe(1);
    await alert.getByRole('button', { name: 'Перезагрузить' }).click();
    await page.getByRole('button', { name: 'break rendering' }).waitFor();
  });

  it('keeps the window\'s title bar over the error screen, so the window can still be closed', async () => {
    await page.evaluate(() => {
      const w = window as unknown as { tavrolin: unknown; __quit: number };
      w.__quit = 0;
      w.tavrolin = { app: {}, runtime: { quit: () => w.__quit++, minimise: () => undefined, startDrag: () => undefined } };
    });
    for (const [lang, title, close, minimise, reload] of [
      ['ru', 'Что-то пошло не так', 'Закрыть', 'Свернуть', 'Перезагрузить'],
      ['en', 'Something went wrong', 'Close', 'Minimise', 'Reload'],
    ]) {
      await page.evaluate((l) => (document.documentElement.lang = l), lang);
      await page.getByRole('button', { name: 'break the window' }).click();
      const bar = page.locator('.error-window .titlebar');
      await page.getByRole('alert').filter({ hasText: title }).waitFor();
      expect(await bar.getByRole('button', { name: minimise }).isVisible()).toBe(true);
      await bar.getByRole('button', { name: close }).click();
      await page.getByRole('alert').getByRole('button', { name: reload }).click();
      await page.getByRole('button', { name: 'break the window' }).waitFor();
    }
    expect(await page.evaluate(() => (window as unknown as { __quit: number }).__quit)).toBe(2);
  });
});
