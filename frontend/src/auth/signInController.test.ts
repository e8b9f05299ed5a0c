import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi } from '../bridge/api';
import { translate } from '../i18n/translate';
import { MockLauncher } from '../mock/mockLauncher';
import { SignInController } from './signInController';
import { POLL_INTERVAL_MS } from './signInLogic';

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function setup(prepare?: (mock: MockLauncher) => void, withText = false) {
  const mock = new MockLauncher();
  prepare?.(mock);
  const toasts: Array<[string, string]> = [];
  const controller = new SignInController({
    api: createApi(() => mock.bridge),
    toast: {
      success: (m) => toasts.push(['success', m]),
      error: (m) => toasts.push(['error', m]),
      info: (m) => toasts.push(['info', m]),
    },
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    copy: () => Promise.resolve(),
    log: () => undefined,
    ...(withText ? { text: (key: string, params?: Record<string, string | number>) => translate('ru', key, params) } : {}),
  });
  return { mock, controller, toasts, state: () => controller.getSnapshot() };
}

const mfaAnswer = { result: { success: false, mfa_required: true, mfa_ticket: 't-1', factors: ['totp', 'recovery'] } };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('SignInController', () => {
  it.each([true, false])('passes "remember me" = %s unchanged to the password and the code step', async (remember) => {
    const t = setup((m) => m.script('AuthLogin', mfaAnswer));
    t.controller.setLogin('  steve ');
    t.controller.setPassword('s3cret');
    t.controller.setRemember(remember);
    await t.controller.submitLogin();
    t.controller.setCode('123456');
    await t.controller.submitCode();
    expect(t.mock.callsOf('AuthLogin')).toEqual([['steve', 's3cret', remember]]);
    expect(t.mock.callsOf('AuthVerifyMFA')).toEqual([['t-1', 'totp', '123456', remember]]);
  });

  it('makes one call for a double submit and keeps the browser sign-in out while a password sign-in runs', async () => {
    const t = setup((m) => m.script('AuthLogin', { gate: 'login', result: { success: true, mfa_required: false } }));
    t.controller.setLogin('steve');
    t.controller.setPassword('s3cret');
    const first = t.controller.submitLogin();
    await t.controller.submitLogin();
    await t.controller.startBrowser();
    expect(t.state().task).toBe('password');
    t.mock.release('login');
    await first;
    expect(t.mock.callsOf('AuthLogin')).toHaveLength(1);
    expect(t.mock.callsOf('AuthStartTavrolinID')).toHaveLength(0);
    expect(t.state().task).toBeNull();
  });

  it('clears the code on a factor switch and drops a late answer after "Назад"', async () => {
    const t = setup((m) => {
      m.script('AuthLogin', mfaAnswer);
      m.script('AuthVerifyMFA', { gate: 'code', error: 'invalid code' });
    });
    t.controller.setLogin('steve');
    t.controller.setPassword('s3cret');
    await t.controller.submitLogin();
    t.controller.setCode('123456');
    t.controller.chooseFactor('recovery');
    expect(t.state()).toMatchObject({ factor: 'recovery', code: '' });
    t.controller.chooseFactor('totp');
    t.controller.setCode('654321');
    const pending = t.controller.submitCode();
    t.controller.back();
    t.mock.release('code');
    await pending;
    expect(t.state()).toMatchObject({ mode: 'login', task: null, ticket: '', code: '', factors: [] });
    expect(t.toasts.filter(([kind]) => kind === 'error')).toEqual([]);
  });

  it('forgets the renewal ticket and codes on "Назад"', async () => {
    const t = setup((m) => {
      m.script('AuthLogin', mfaAnswer);
      m.script('AuthVerifyMFA', { result: { success: false, mfa_required: false, recovery_codes_exhausted: true, recovery_renewal_ticket: 'renew-1' } });
    });
    t.controller.setLogin('steve');
    t.controller.setPassword('s3cret');
    await t.controller.submitLogin();
    t.controller.chooseFactor('recovery');
    t.controller.setCode('ABCDE-12345');
    await t.controller.submitCode();
    await t.controller.renewCodes();
    expect(t.state()).toMatchObject({ mode: 'recovery-renewal', renewalTicket: 'renew-1' });
    expect(t.state().codes).toHaveLength(10);
    t.controller.back();
    expect(t.state()).toMatchObject({ mode: 'login', renewalTicket: '', codes: [] });
  });

  it('asks for the page to be opened by hand when the system browser cannot be started, and polls until signed in', async () => {
    const t = setup((m) => {
      m.openURLFails = true;
      m.script('AuthPollTavrolinID', { result: { status: 'pending' } }, { result: { status: 'authenticated' } });
    });
    await t.controller.startBrowser();
    expect(t.state()).toMatchObject({ mode: 'browser', openByHand: true, task: null });
    expect(t.toasts).toContainEqual(['info', 'Откройте страницу подтверждения в браузере вручную']);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    await flush();
    expect(t.mock.callsOf('AuthPollTavrolinID')).toHaveLength(2);
    expect(t.toasts).toContainEqual(['success', 'Вы вошли через TavrolinID!']);
    // going back stops the polling
    const u = setup();
    await u.controller.startBrowser();
    expect(u.state().openByHand).toBe(false);
    u.controller.cancelBrowser();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(u.mock.callsOf('AuthPollTavrolinID')).toHaveLength(0);
    expect(u.mock.callsOf('AuthCancelTavrolinID')).toHaveLength(1);
  });

  const keyringTimeout = {
    message: 'persist credential: secret service store: no answer from the keyring within 60 s',
    kind: 'timeout' as const,
    code: 'keyring_timeout',
  };

  // A keyring that must ask for a password nobody types (or whose prompt was dismissed): the page says
  // so and offers the same sign-in without "remember me", instead of an English error.
  it.each(['login', 'mfa'] as const)('offers a sign-in without "remember me" when the keyring refuses (%s step)', async (step) => {
    const t = setup((m) => {
      if (step === 'mfa') {
        m.script('AuthLogin', mfaAnswer, mfaAnswer);
        m.script('AuthVerifyMFA', { error: keyringTimeout });
      } else {
        m.script('AuthLogin', { error: keyringTimeout }, { result: { success: true, mfa_required: false } });
      }
    }, true);
    t.controller.setLogin('steve');
    t.controller.setPassword('s3cret');
    await t.controller.submitLogin();
    if (step === 'mfa') {
      t.controller.setCode('123456');
      await t.controller.submitCode();
    }
    expect(t.state().keyringRefused).toBe(true);
    expect(t.toasts.filter(([type]) => type === 'error')).toEqual([]);
    await t.controller.signInWithoutRemember();
    expect(t.state().keyringRefused).toBe(false);
    expect(t.state().remember).toBe(false);
    expect(t.mock.callsOf('AuthLogin').at(-1)).toEqual(['steve', 's3cret', false]);
    expect(t.state().mode).toBe(step === 'mfa' ? 'mfa' : 'login');
  });

  it('offers the browser sign-in again without "remember me" when the keyring refuses its session', async () => {
    const t = setup((m) => {
      m.script('AuthStartTavrolinID', { result: { authorization_url: 'http://localhost:3004/oauth/authorize?x', expires_in: 300 } });
      m.script('AuthPollTavrolinID', { error: keyringTimeout });
    }, true);
    await t.controller.startBrowser();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await flush();
    expect(t.state().keyringRefused).toBe(true);
    expect(t.state().browserError).toBe('Хранилище паролей не ответило, поэтому вход не удалось запомнить.');
    await t.controller.signInWithoutRemember();
    expect(t.mock.callsOf('AuthStartTavrolinID')).toEqual([[true], [false]]);
    expect(t.mock.callsOf('AuthCancelTavrolinID')).toHaveLength(1);
  });

  it.each([
    ['a rate-limited sign-in', { message: 'Too Many Requests', kind: 'rate_limited' as const, code: 'auth.too_many_attempts', retryAfterMs: 300_000 },
      'Слишком много попыток. Попробуйте через 5 мин.'],
    ['a refused one', { message: 'Неверный логин или пароль', kind: 'permission' as const, code: 'auth.invalid_credentials' },
      'Неверный логин или пароль'],
    ['a refusal in the service\'s English', { message: 'Invalid login or password', kind: 'permission' as const, code: 'auth.invalid_credentials' },
      'Неверный логин или пароль'],
    ['a service that does not answer', { message: 'POST /auth/login: 503 Service Unavailable', kind: 'unavailable' as const, code: 'http.503' },
      'Сервисы Tavrolin временно недоступны. Попробуйте ещё раз.'],
  ])('words %s', async (_name, error, shown) => {
    const t = setup((m) => m.script('AuthLogin', { error }), true);
    t.controller.setLogin('steve');
    t.controller.setPassword('s3cret');
    await t.controller.submitLogin();
    expect(t.toasts).toEqual([['error', shown]]);
  });

  it('ends a browser sign-in the player refused on the sign-in site with the page\'s words', async () => {
    const t = setup((m) => {
      m.script('AuthStartTavrolinID', { result: { authorization_url: 'http://localhost:3004/oauth/authorize?x', expires_in: 300 } });
      m.script('AuthPollTavrolinID', { error: { message: 'TavrolinID login was denied', kind: 'permission', code: 'signin_denied' } });
    }, true);
    await t.controller.startBrowser();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await flush();
    expect(t.state().browserError).toBe('Вход через TavrolinID отклонён.');
    expect(t.state().keyringRefused).toBe(false);
    expect(t.mock.callsOf('AuthPollTavrolinID')).toHaveLength(1);
  });
});
