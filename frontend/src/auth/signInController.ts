import type { Api } from '../bridge/api';
import { isKeyringRefusal } from '../bridge/errors';
import { codeText } from '../i18n/errorTexts';
import { russianText } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';
import { failureText, mfaCodeProblem, offeredFactors, POLL_INTERVAL_MS, RECOVERY_CODE_COUNT } from './signInLogic';
import type { Factor } from './signInLogic';

export type SignInMode = 'login' | 'mfa' | 'browser' | 'recovery-renewal';

/** The one sign-in step running at a time; every other action waits for it. */
export type SignInTask = 'password' | 'code' | 'browser' | 'renew' | 'complete' | null;

export interface BrowserFlow {
  authorizationUrl: string;
  remember: boolean;
  expiresAt: number;
}

export interface SignInState {
  mode: SignInMode;
  login: string;
  password: string;
  remember: boolean;
  task: SignInTask;
  ticket: string;
  factors: Factor[];
  factor: Factor;
  code: string;
  browser: BrowserFlow | null;
  browserError: string;
  /** The system browser could not be opened: the page asks the player to open the link by hand. */
  openByHand: boolean;
  renewalTicket: string;
  codes: string[];
  /** The keyring refused to keep the session (or did not answer): the page offers to go on without "remember me". */
  keyringRefused: boolean;
}

export interface SignInEnvironment {
  api: Api;
  toast: { success(m: string): void; error(m: string): void; info(m: string): void };
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  copy(text: string): Promise<void>;
  log(message: string, err?: unknown): void;
  /** The page's texts in its language, for failures the launcher reports by kind and code. */
  text?(key: TextKey, params?: TextParams): string;
}

/** What a step leaves behind; going back to the login form clears all of it. */
const noStep = {
  mode: 'login',
  task: null,
  ticket: '',
  factors: [],
  factor: 'totp',
  code: '',
  browser: null,
  browserError: '',
  openByHand: false,
  renewalTicket: '',
  codes: [],
  keyringRefused: false,
} satisfies Partial<SignInState>;

const initial: SignInState = { login: '', password: '', remember: true, ...noStep };

/**
 * The sign-in window's steps: password, second factor, browser sign-in with polling, and the renewal
 * of exhausted recovery codes. One step runs at a time, and the answer of a step the player has left
 * (by going back) is dropped instead of landing on another view.
 */
export class SignInController {
  private state: SignInState = initial;
  private readonly listeners = new Set<() => void>();
  /** Bumped whenever the player leaves a view; answers of older steps are dropped. */
  private generation = 0;
  private pollTimer: unknown = null;
  private stopped = false;

  constructor(private env: SignInEnvironment) {}

  /** The page's language changed. */
  setText(text: NonNullable<SignInEnvironment['text']>): void {
    this.env = { ...this.env, text };
  }

  getSnapshot = (): SignInState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  start(): void {
    this.stopped = false;
    if (this.state.mode === 'browser' && this.pollTimer === null && !this.state.browserError) this.schedulePoll();
  }

  /**
   * The window is going away (often because the sign-in just succeeded): polling ends, but the
   * answers still on their way are shown, as the toasts outlive the window.
   */
  stop(): void {
    this.stopped = true;
    this.stopPolling();
  }

  setLogin = (login: string) => this.set({ login });
  setPassword = (password: string) => this.set({ password });
  setRemember = (remember: boolean) => this.set({ remember });
  setCode = (code: string) => this.set({ code });

  /** A factor tab: the code typed for another factor is cleared. */
  chooseFactor = (factor: Factor): void => {
    if (factor !== this.state.factor) this.set({ factor, code: '' });
  };

  /** Back to the login form: everything of the second factor, browser and renewal steps is forgotten. */
  back = (): void => {
    this.generation++;
    this.stopPolling();
    this.set(noStep);
  };

  submitLogin = async (): Promise<void> => {
    const { login, password, remember } = this.state;
    if (this.state.task) return;
    if (login.trim() === '' || password === '') {
      this.env.toast.error(this.t('auth.enterCredentials'));
      return;
    }
    await this.run('password', async (current) => {
      const answer = await this.env.api.call('AuthLogin', login.trim(), password, remember);
      if (!current()) return;
      if (answer?.mfa_required) {
        const offered = offeredFactors(answer);
        this.set({ mode: 'mfa', ticket: answer.mfa_ticket ?? '', factors: offered, factor: offered[0] ?? 'totp', code: '' });
        this.env.toast.info(this.t('auth.enterMfa'));
      } else {
        this.env.toast.success(this.t('auth.success'));
      }
    }, 'auth.invalidCredentials');
  };

  submitCode = async (): Promise<void> => {
    const { ticket, factor, code, remember } = this.state;
    if (this.state.task) return;
    const problem = mfaCodeProblem(factor, code, (k, p) => this.t(k, p));
    if (problem) {
      this.env.toast.error(problem);
      return;
    }
    await this.run('code', async (current) => {
      const answer = await this.env.api.call('AuthVerifyMFA', ticket, factor, code.trim(), remember);
      if (!current()) return;
      if (answer?.recovery_codes_exhausted && answer.recovery_renewal_ticket) {
        this.set({ mode: 'recovery-renewal', renewalTicket: answer.recovery_renewal_ticket, codes: [] });
        this.env.toast.info(this.t('auth.lastRecoveryCode'));
      } else {
        this.env.toast.success(this.t('auth.success'));
      }
    }, 'auth.invalidCode');
  };

  startBrowser = async (): Promise<void> => {
    if (this.state.task) return;
    const remember = this.state.remember;
    await this.run('browser', async (current) => {
      const answer = await this.env.api.call('AuthStartTavrolinID', remember);
      if (!current()) return;
      const expiresIn = Number(answer?.expires_in) || 0;
      const flow: BrowserFlow = {
        authorizationUrl: answer?.authorization_url ?? '',
        remember,
        expiresAt: this.env.now() + expiresIn * 1000,
      };
      this.set({ mode: 'browser', browser: flow, browserError: '', openByHand: false });
      this.schedulePoll();
      await this.openAuthorization();
    }, 'auth.browserStartError');
  };

  /** Opens the authorization page in the system browser (again). */
  openAuthorization = async (): Promise<void> => {
    const url = this.state.browser?.authorizationUrl ?? '';
    const generation = this.generation;
    let opened = url !== '';
    if (opened) {
      try {
        await this.env.api.runtime.openURL(url);
      } catch (err) {
        this.env.log('open the authorization page failed', err);
        opened = false;
      }
    }
    if (!opened && generation === this.generation) {
      this.set({ openByHand: true });
      this.env.toast.info(this.t('auth.openByHandToast'));
    }
  };

  /** After the keyring refused: the same sign-in again, not remembered this time. */
  signInWithoutRemember = async (): Promise<void> => {
    if (this.state.task) return;
    const { mode } = this.state;
    this.set({ remember: false, keyringRefused: false });
    if (mode === 'browser') {
      this.env.api.call('AuthCancelTavrolinID').catch((err: unknown) => this.env.log('cancel browser sign-in failed', err));
      this.back();
      await this.startBrowser();
      return;
    }
    // A second-factor ticket is spent once the service accepted the code: the password goes again.
    if (mode !== 'login') this.back();
    await this.submitLogin();
  };

  cancelBrowser = (): void => {
    this.env.api.call('AuthCancelTavrolinID').catch((err: unknown) => this.env.log('cancel browser sign-in failed', err));
    this.back();
  };

  renewCodes = async (): Promise<void> => {
    if (this.state.task) return;
    const ticket = this.state.renewalTicket;
    await this.run('renew', async (current) => {
      const answer = await this.env.api.call('AuthRenewRecoveryCodes', ticket);
      if (!current()) return;
      const list = Array.isArray(answer?.recovery_codes) ? answer.recovery_codes : [];
      if (list.length !== RECOVERY_CODE_COUNT) {
        this.env.log(`recovery code renewal returned ${list.length} codes`);
        this.env.toast.error(this.t('auth.recoveryIncomplete'));
        return;
      }
      this.set({ codes: list });
      this.env.toast.success(this.t('auth.recoveryCreated'));
    }, 'auth.recoveryCreateError');
  };

  copyCodes = async (): Promise<void> => {
    try {
      await this.env.copy(this.state.codes.join('\n'));
      this.env.toast.success(this.t('auth.recoveryCopied'));
    } catch {
      this.env.toast.error(this.t('auth.recoveryCopyError'));
    }
  };

  completeRenewal = async (): Promise<void> => {
    if (this.state.task || this.state.codes.length !== RECOVERY_CODE_COUNT) return;
    await this.run('complete', async (current) => {
      await this.env.api.call('AuthCompleteRecoveryRenewal');
      if (current()) this.env.toast.success(this.t('auth.success'));
    }, 'auth.completeError');
  };

  /** A text in the page's language (Russian until the page has told its language). */
  private t(key: TextKey, params?: TextParams): string {
    return (this.env.text ?? russianText)(key, params);
  }

  private async run(task: Exclude<SignInTask, null>, body: (current: () => boolean) => Promise<void>, fallback: TextKey) {
    const generation = this.generation;
    const current = () => generation === this.generation;
    this.set({ task });
    try {
      await body(current);
    } catch (err) {
      if (current()) this.failed(err, this.t(fallback));
    } finally {
      if (current()) this.set({ task: null });
    }
  }

  /** Shows a failed step: the page's own words where the launcher's kind or code has some. */
  private failed(err: unknown, fallback: string): void {
    if (isKeyringRefusal(err)) {
      this.set({ keyringRefused: true });
      return;
    }
    this.env.toast.error(this.failureWords(err) ?? failureText(err, fallback));
  }

  private failureWords(err: unknown): string | null {
    return codeText(err, (key, params) => this.t(key, params));
  }

  private schedulePoll(): void {
    this.stopPolling();
    if (this.stopped) return;
    const generation = this.generation;
    this.pollTimer = this.env.setTimer(() => void this.poll(generation), POLL_INTERVAL_MS);
  }

  private async poll(generation: number): Promise<void> {
    this.pollTimer = null;
    const flow = this.state.browser;
    if (generation !== this.generation || this.state.mode !== 'browser' || !flow) return;
    if (this.env.now() >= flow.expiresAt) {
      this.set({ browserError: this.t('auth.browserExpired') });
      return;
    }
    try {
      const answer = await this.env.api.call('AuthPollTavrolinID');
      if (generation !== this.generation) return;
      // the launcher announces the sign-in before it answers, so this window may already be gone
      if (answer?.status === 'authenticated') {
        this.env.toast.success(this.t('auth.browserSuccess'));
        return;
      }
    } catch (err) {
      if (generation !== this.generation) return;
      if (isKeyringRefusal(err)) this.set({ keyringRefused: true });
      this.set({ browserError: this.failureWords(err) ?? failureText(err, this.t('auth.completeError')) });
      return;
    }
    this.schedulePoll();
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) this.env.clearTimer(this.pollTimer);
    this.pollTimer = null;
  }

  private set(patch: Partial<SignInState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
