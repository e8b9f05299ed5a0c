import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifacts, callsOf, controlsUnderToasts, openApp, startHarness } from './harness';
import type { Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe('sign-in window', () => {
  it('signs in with a password and a second factor, refusing a code that is not six digits', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.script(
          'AuthLogin',
          { error: 'Error: invalid credentials' },
          { result: { success: false, mfa_required: true, mfa_ticket: 'ticket-1', factors: ['totp', 'recovery'] } },
        );
        mock.script('AuthVerifyMFA', { error: '' });
      },
    });
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    await expect.poll(() => page.locator('.slideshow-loader').count()).toBe(0);
    await page.locator('.signin-card.visible').waitFor();
    await page.screenshot({ path: join(artifacts, 'sign-in-window.png') });

    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    await page.getByText('Введите логин и пароль').waitFor();
    expect(await callsOf(page, 'AuthLogin')).toHaveLength(0);

    await page.getByLabel('Логин').fill('steve');
    await page.getByLabel('Пароль', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    await page.getByText('invalid credentials', { exact: true }).waitFor();

    await page.getByLabel('Пароль', { exact: true }).fill('s3cret');
    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    await page.getByRole('heading', { name: 'Подтверждение входа' }).waitFor();
    await page.getByText('Подтвердите вход одним из доступных способов').waitFor();
    expect((await callsOf(page, 'AuthLogin'))[1]).toEqual(['steve', 's3cret', true]);
    expect(await page.getByRole('tab').allTextContents()).toEqual(['Одноразовый код', 'Резервный код']);
    await page.getByText('Введите текущий код из приложения-аутентификатора.').waitFor();

    const code = page.getByLabel('Код TOTP');
    expect(await code.getAttribute('placeholder')).toBe('000000');
    await code.fill('12a456');
    await page.getByRole('button', { name: 'Подтвердить' }).click();
    await page.getByText('Код должен состоять из шести цифр').waitFor();
    expect(await callsOf(page, 'AuthVerifyMFA')).toHaveLength(0);

    await code.fill('123456');
    await page.getByRole('button', { name: 'Подтвердить' }).click();
    await page.getByText('Неверный или просроченный код').waitFor();

    await page.getByRole('button', { name: 'Подтвердить' }).click();
    await page.getByText('Вход выполнен!').waitFor();
    expect(await callsOf(page, 'AuthVerifyMFA')).toEqual([
      ['ticket-1', 'totp', '123456', true],
      ['ticket-1', 'totp', '123456', true],
    ]);
    await page.locator('.main-window').waitFor();
    await page.getByRole('button', { name: 'Steve' }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('signs in through the browser, polling until the account is confirmed', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.script('AuthStartTavrolinID', {
          result: { authorization_url: 'http://localhost:3004/oauth/authorize?client_id=launcher&state=abc', expires_in: 300 },
        });
        mock.script('AuthPollTavrolinID', { result: { status: 'pending' } }, { result: { status: 'pending' } });
        mock.setDefault('AuthPollTavrolinID', () => {
          mock.user = {
            id: 7,
            uuid: 'u',
            username: 'Alex',
            email: '',
            balance: 0,
            minecraft_textures: null,
            project_ban: null,
            ecosystem_ban: null,
          };
          mock.emit('auth:success');
          return { status: 'authenticated' };
        });
      },
    });
    await page.getByRole('checkbox', { name: 'Запомнить меня' }).uncheck();
    await page.getByRole('button', { name: /Войти через TavrolinID/ }).click();
    await page.getByRole('heading', { name: 'Подтвердите вход' }).waitFor();
    await page.getByText('TAVROLIN IDENTITY').waitFor();
    await page.getByText('Ожидаем подтверждение…').waitFor();
    expect(await callsOf(page, 'AuthStartTavrolinID')).toEqual([[false]]);
    expect(await page.evaluate(() => window.__tavrolinMock!.openedUrls)).toEqual([
      'http://localhost:3004/oauth/authorize?client_id=launcher&state=abc',
    ]);

    await page.getByText('Вы вошли через TavrolinID!').waitFor({ timeout: 10_000 });
    const polls = await page.evaluate(() =>
      window.__tavrolinMock!.calls.filter((c) => c.op === 'AuthPollTavrolinID').map((c) => c.at),
    );
    expect(polls).toHaveLength(3);
    expect(polls[2]! - polls[1]!).toBeGreaterThanOrEqual(1100);
    await page.getByRole('button', { name: 'Alex' }).waitFor();
    await page.waitForTimeout(1500);
    expect(await callsOf(page, 'AuthPollTavrolinID')).toHaveLength(3);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('stops polling when the browser sign-in expires, and goes back on request', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.setDefault('AuthStartTavrolinID', { result: { authorization_url: 'http://localhost:3004/oauth/authorize', expires_in: 2 } });
      },
    });
    await page.getByRole('button', { name: /Войти через TavrolinID/ }).click();
    await page.getByText('Время ожидания истекло. Начните вход заново.').waitFor({ timeout: 10_000 });
    const polled = (await callsOf(page, 'AuthPollTavrolinID')).length;
    expect(polled).toBeGreaterThanOrEqual(1);
    expect(polled).toBeLessThanOrEqual(2);
    await page.waitForTimeout(1500);
    expect(await callsOf(page, 'AuthPollTavrolinID')).toHaveLength(polled);

    await page.getByRole('button', { name: 'Открыть TavrolinID снова' }).click();
    expect(await page.evaluate(() => window.__tavrolinMock!.openedUrls.length)).toBe(2);
    await page.getByRole('button', { name: 'Назад к авторизации' }).click();
    await page.getByRole('heading', { name: 'Авторизация' }).waitFor();
    await expect.poll(() => callsOf(page, 'AuthCancelTavrolinID')).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('renews exhausted recovery codes, refusing an incomplete set', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.script('AuthLogin', { result: { success: false, mfa_required: true, mfa_ticket: 't-2', factors: ['recovery'] } });
        mock.script('AuthVerifyMFA', {
          result: { success: false, mfa_required: false, recovery_codes_exhausted: true, recovery_renewal_ticket: 'renew-1' },
        });
        const codes = (n: number) => Array.from({ length: n }, (_, i) => `R${i}AAA-BBBB${i}`);
        mock.script('AuthRenewRecoveryCodes', { result: { recovery_codes: codes(9) } }, { result: { recovery_codes: codes(10) } });
      },
    });
    await page.getByLabel('Логин').fill('alex@example.org');
    await page.getByLabel('Пароль', { exact: true }).fill('pw');
    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    await page.getByRole('heading', { name: 'Подтверждение входа' }).waitFor();
    expect(await page.getByRole('tab').count()).toBe(0);
    const code = page.getByLabel('Резервный код');
    expect(await code.getAttribute('placeholder')).toBe('XXXXX-XXXXX');
    await code.fill('ab12cd');
    await page.getByRole('button', { name: 'Подтвердить' }).click();

    await page.getByRole('heading', { name: 'Резервные коды закончились' }).waitFor();
    await page.getByText('Это был последний резервный код. Создайте новый набор.').waitFor();
    expect(await callsOf(page, 'AuthVerifyMFA')).toEqual([['t-2', 'recovery', 'ab12cd', true]]);
    expect(await callsOf(page, 'AuthCompleteRecoveryRenewal')).toHaveLength(0);

    await page.getByRole('button', { name: 'Создать новые коды' }).click();
    await page.getByText('API не вернул полный набор резервных кодов').waitFor();
    expect(await page.locator('.recovery-codes li').count()).toBe(0);

    await page.getByRole('button', { name: 'Создать новые коды' }).click();
    await page.getByText('Новые резервные коды созданы').waitFor();
    expect(await page.locator('.recovery-codes li').count()).toBe(10);
    expect(await callsOf(page, 'AuthRenewRecoveryCodes')).toEqual([['renew-1'], ['renew-1']]);
    await page.getByText('Сохраните эти коды сейчас. После закрытия окна они больше не будут показаны.').waitFor();

    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.getByRole('button', { name: 'Скопировать все коды' }).click();
    await page.getByText('Резервные коды скопированы').waitFor();
    expect(await controlsUnderToasts(page)).toEqual([]);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split('\n')).toHaveLength(10);

    await page.getByRole('button', { name: 'Я сохранил коды' }).click();
    await page.locator('.main-window').waitFor();
    expect(await callsOf(page, 'AuthCompleteRecoveryRenewal')).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('sign-in window focus and flows', () => {
  it('focuses the first field, keeps one sign-in at a time and moves the focus to the code field', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.script('AuthLogin', { gate: 'login', result: { success: false, mfa_required: true, mfa_ticket: 't', factors: ['totp'] } });
      },
    });
    await page.locator('.signin-card.visible').waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('login');
    await page.keyboard.type('steve');
    await page.keyboard.press('Tab');
    await page.keyboard.type('s3cret');
    // the eye button works from the keyboard
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Показать пароль');
    await page.keyboard.press('Enter');
    expect(await page.getByLabel('Пароль', { exact: true }).getAttribute('type')).toBe('text');
    await page.keyboard.press('Enter');
    expect(await page.getByLabel('Пароль', { exact: true }).getAttribute('type')).toBe('password');

    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    // a slow answer: the button says what is going on
    const submitButton = page.locator('.signin-form button[type="submit"]');
    await expect.poll(() => submitButton.textContent()).toBe('Входим…');
    expect(await submitButton.getAttribute('aria-busy')).toBe('true');
    const browserButton = page.getByRole('button', { name: /Войти через TavrolinID/ });
    expect(await browserButton.isDisabled()).toBe(true);
    await submitButton.click({ force: true });
    await page.evaluate(() => window.__tavrolinMock!.release('login'));
    await page.getByRole('heading', { name: 'Подтверждение входа' }).waitFor();
    expect(await callsOf(page, 'AuthLogin')).toHaveLength(1);
    expect(await callsOf(page, 'AuthStartTavrolinID')).toHaveLength(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('code');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows the link to open by hand when the system browser cannot be started', async () => {
    const { page, errors, context } = await openApp(h, {
      setup: (mock) => {
        mock.openURLFails = true;
      },
    });
    await page.locator('.signin-card.visible').waitFor();
    await page.getByRole('button', { name: /Войти через TavrolinID/ }).click();
    const link = page.locator('.open-by-hand code');
    await link.waitFor();
    expect(await link.textContent()).toBe('http://127.0.0.1:3004/oauth/authorize?client_id=launcher');
    await page.getByText('Откройте страницу подтверждения в браузере вручную').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
