import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi } from '../bridge/api';
import { MockLauncher } from '../mock/mockLauncher';
import { SignInController } from './signInController';
import { POLL_INTERVAL_MS } from './signInLogic';

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function setup(prepare?: (mock: MockLauncher) => void) {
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
});
