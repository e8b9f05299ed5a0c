import type { Api } from '../bridge/api';
import { toLauncherError } from '../bridge/errors';
import { codeText } from '../i18n/errorTexts';
import { hasText } from '../i18n/translate';
import type { Text, TextKey, TextParams } from '../i18n/translate';
import type { ConnectivityStatus, InstallState, Language, Server, UpdateCheckResult, User } from '../bridge/types';
import { SpeedExpiry } from '../format/speedExpiry';
import { applyUpdateProgress, idleUpdateMemory, updateCardView } from './updateProgress';
import type { UpdateMemory } from './updateProgress';

export const CARD_FADE_MS = 600;
export const CONNECTIVITY_RETRY_MS = 2000;
export const ALWAYS_ON_TOP_PULSE_MS = 900;
/** The boot goes on to sign-in after this many failed update checks, or once they took this long;
 * the launcher keeps checking on its own. */
export const UPDATE_CHECK_ATTEMPTS = 3;
export const UPDATE_CHECK_BUDGET_MS = 30_000;
export const UPDATE_TOAST_MS = 8000;

export const unknownConnectivity: ConnectivityStatus = {
  internet_status: 'unknown',
  api_status: 'unknown',
  cdn_status: 'unknown',
};

export interface CardState {
  open: boolean;
  title: string;
  subtitle: string;
  error: string;
  progress: number | null;
  meta: string;
  waiting: boolean;
}

/**
 * A text of the card as the controller keeps it: the launcher's own sentence, a key of the tables,
 * or made from the tables and the language (numbers with units). The card is worded again whenever
 * the language changes, also while it shows.
 */
export type Words = string | { key: TextKey; params?: TextParams } | ((text: Text, language: Language) => string);

export interface CardWords {
  open: boolean;
  title: Words;
  subtitle: Words;
  error: Words;
  progress: number | null;
  meta: Words;
  waiting: boolean;
}

export const defaultCard: CardWords = {
  open: false,
  title: { key: 'boot.launcher' },
  subtitle: { key: 'boot.checkConnection' },
  error: '',
  progress: null,
  meta: '',
  waiting: false,
};

function worded(words: Words, text: Text, language: Language): string {
  if (typeof words === 'string') return words;
  if (typeof words === 'function') return words(text, language);
  return text(words.key, words.params);
}

/** The failure an "update:error" carries: the page's words for its code, else the launcher's message. */
export function updateErrorWords(payload: unknown): Words {
  if (typeof payload === 'string') return payload !== '' ? payload : { key: 'boot.updateError' };
  const p = payload && typeof payload === 'object' ? (payload as { code?: unknown; message?: unknown }) : {};
  if (typeof p.code === 'string' && hasText(p.code)) return { key: p.code as TextKey };
  if (typeof p.message === 'string' && p.message !== '') return p.message;
  return { key: 'boot.updateError' };
}

export type RootView = 'loading' | 'guest' | 'authed';

export interface RootState {
  view: RootView;
  user: User | null;
  servers: Server[];
  serversError: string;
  connectivity: ConnectivityStatus;
  installState: InstallState | null;
  card: CardState;
  bootOverlay: { shown: boolean; visible: boolean };
}

export interface RootEnvironment {
  api: Api;
  toastInfo(message: string, duration: number): void;
  /** Resolves after the given number of animation frames. */
  frames(count: number): Promise<void>;
  sleep(ms: number): Promise<void>;
  /** Milliseconds on a monotonic clock. */
  now(): number;
  /** A text of the interface in the player's language. */
  text(key: TextKey, params?: TextParams): string;
  /** The player's language (Russian when not given). */
  language?(): Language;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  focusPage(): void;
  log(message: string, err?: unknown): void;
}

const allOnline = (s: ConnectivityStatus) =>
  s.internet_status === 'online' && s.api_status === 'online' && s.cdn_status === 'online';

/** What the root screen knows before the boot has learned anything. */
const clearedData = {
  view: 'loading',
  user: null,
  servers: [],
  serversError: '',
  connectivity: unknownConnectivity,
  installState: null,
} satisfies Partial<RootState>;

/**
 * The root screen's decisions: install page, start-up card with the connectivity wait and the
 * update check, sign-in window or main window, and the switches between them on launcher events.
 */
export class RootController {
  private state: RootState = {
    ...clearedData,
    // The page's first paint is the start-up card, so it is ready before the boot's first answer
    // arrives and the window can be shown right then (the install page replaces it on first run).
    card: { open: true, title: '', subtitle: '', error: '', progress: null, meta: '', waiting: false },
    bootOverlay: { shown: false, visible: false },
  };
  /** The card's texts as kept, before they are worded in the player's language. */
  private cardWords: CardWords = { ...defaultCard, open: true };
  private memory: UpdateMemory = idleUpdateMemory;
  private updating = false;
  private reloading = false;
  private booted = false;
  /** The boot runs; a sign-in announced meanwhile waits for it (its own load may already cover it). */
  private booting = false;
  private authDuringBoot = false;
  /** Versions the launcher found by itself that the player was already told of. */
  private readonly toldUpdates = new Set<string>();
  private onTopTimer: unknown = null;
  private overlayTimer: unknown = null;
  private readonly speedExpiry: SpeedExpiry;
  private readonly listeners = new Set<() => void>();
  private readonly unsubscribers: Array<() => void> = [];

  constructor(private readonly env: RootEnvironment) {
    this.speedExpiry = new SpeedExpiry(env);
    this.state = { ...this.state, card: this.word(this.cardWords) };
  }

  getSnapshot = (): RootState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Subscribes to the launcher's events and runs the boot sequence once. */
  start(): Promise<void> {
    if (this.booted) return Promise.resolve();
    this.booted = true;
    const { api } = this.env;
    this.unsubscribers.push(
      api.on('auth:success', () => void this.onAuthSuccess()),
      api.on('auth:logout', (payload) => this.onLogout(payload)),
      api.on('app:second-instance', () => this.env.toastInfo(this.env.text('boot.secondInstance'), 2500)),
      api.on('update:progress', (payload) => {
        if (!this.updating) return;
        const next = applyUpdateProgress(this.memory, payload);
        if (!next) return;
        this.showUpdate(next.memory, next.code, next.message);
      }),
      api.on('update:available', (payload) => this.onUpdateAvailable(payload)),
      api.on('update:error', (payload) => {
        if (!this.updating) return;
        this.setCard({ error: updateErrorWords(payload) });
      }),
    );
    this.booting = true;
    return this.boot().finally(() => {
      this.booting = false;
      const pending = this.authDuringBoot;
      this.authDuringBoot = false;
      // the boot ended on the sign-in window although a sign-in was announced: load it now
      if (pending && this.state.view === 'guest') void this.onAuthSuccess();
    });
  }

  /** The update card for the remembered progress; a speed lasts only while progress keeps coming. */
  private showUpdate(memory: UpdateMemory, code: string, message: string): void {
    this.memory = memory;
    const view = updateCardView(memory, code, message);
    this.setCard({
      subtitle: (text, language) => updateCardView(memory, code, message, text, language).subtitle,
      progress: view.progress,
      meta: (text, language) => updateCardView(memory, code, message, text, language).meta,
      waiting: view.waiting,
    });
    this.speedExpiry.renew(
      memory.stage === 'downloading' && memory.speed > 0
        ? () => {
            if (this.updating && this.memory === memory) this.showUpdate({ ...memory, speed: 0 }, code, message);
          }
        : undefined,
    );
  }

  stop(): void {
    for (const u of this.unsubscribers.splice(0)) u();
    this.speedExpiry.stop();
    if (this.onTopTimer !== null) this.env.clearTimer(this.onTopTimer);
    if (this.overlayTimer !== null) this.env.clearTimer(this.overlayTimer);
  }

  /** The main window's first view is on screen: fade the boot overlay out. */
  mainViewReady = (): void => {
    this.fadeOverlay();
  };

  quit = (): void => {
    this.runtime((r) => r.quit());
  };

  private async boot(): Promise<void> {
    const { api } = this.env;
    this.memory = idleUpdateMemory;
    this.updating = false;
    this.set(clearedData);

    let install: InstallState;
    try {
      install = await api.call('GetLauncherInstallState');
    } catch (err) {
      this.env.log('get launcher install state failed', err);
      this.set({ card: this.replaceCard({ ...defaultCard, open: true, error: { key: 'boot.installStateError' } }) });
      await this.env.frames(2);
      await this.show('ShowUpdateWindow');
      return;
    }
    if (install?.needs_setup === true) {
      this.set({ installState: install, card: this.replaceCard({ ...defaultCard, open: false }) });
      await this.env.frames(2);
      await this.show('ShowInstallWindow');
      return;
    }

    this.set({ card: this.replaceCard({ ...defaultCard, open: true }) });
    await this.env.frames(2);
    await this.show('ShowUpdateWindow');
    this.bringToFront();

    await this.waitForConnectivity();
    const check = await this.checkForUpdate();
    // The boot is past its update check: this page works, which confirms a freshly installed
    // launcher (one whose page never gets here is rolled back).
    try {
      await api.call('ConfirmLauncherHealth');
    } catch (err) {
      this.env.log('confirm launcher health failed', err);
    }
    if (check?.rollback_notice && check.latest_version) {
      this.env.toastInfo(this.env.text('boot.updateRolledBack', { version: check.latest_version }), UPDATE_TOAST_MS);
    }
    if (check?.update_available && check.managed_elsewhere) {
      this.env.toastInfo(
        this.env.text('boot.updateManagedElsewhere', { version: check.latest_version ?? '' }),
        UPDATE_TOAST_MS,
      );
    } else if (check?.update_available) {
      this.updating = true;
      this.memory = { ...idleUpdateMemory, stage: 'downloading', order: 0 };
      this.setCard({
        title: { key: 'boot.launcherUpdate' },
        subtitle: { key: 'update.stage.downloading' },
        progress: 0,
        meta: '0%',
        waiting: false,
      });
      try {
        await api.call('ApplyLauncherUpdate', check.url ?? '', check.sha256 ?? '');
        return; // the launcher restarts into the new version
      } catch (err) {
        // The launcher records the failure and holds the release back for a while: the player
        // plays on and hears why.
        this.env.log('apply launcher update failed', err);
        // the reason in the page's words: those of the "update:error" that came first, else by its kind
        const reason = this.state.card.error || codeText(err, this.env.text) || toLauncherError(err).message;
        this.updating = false;
        this.memory = idleUpdateMemory;
        this.setCard({ ...defaultCard, open: true, subtitle: this.cardWords.subtitle });
        this.env.toastInfo(this.env.text('boot.updateFailed', { reason }), UPDATE_TOAST_MS);
      }
    }

    await this.loadSignedIn(true);
  }

  /** The update check, a few times at most: a check that keeps failing is no update for now. */
  private async checkForUpdate(): Promise<UpdateCheckResult | null> {
    const started = this.env.now();
    for (let attempt = 1; ; attempt++) {
      this.setCard({ subtitle: { key: 'boot.checkUpdates' } });
      try {
        return await this.env.api.call('CheckLauncherUpdate');
      } catch (err) {
        this.env.log('launcher update check failed', err);
      }
      if (attempt >= UPDATE_CHECK_ATTEMPTS || this.env.now() - started >= UPDATE_CHECK_BUDGET_MS) {
        this.env.log('launcher update check gave up; going on without it');
        return null;
      }
      await this.waitForConnectivity();
      await this.env.sleep(CONNECTIVITY_RETRY_MS);
      if (this.env.now() - started >= UPDATE_CHECK_BUDGET_MS) return null;
    }
  }

  /** The launcher found an update by itself: the player hears of it once per version. */
  private onUpdateAvailable(payload: UpdateCheckResult | undefined): void {
    if (!payload || typeof payload !== 'object' || payload.update_available !== true) return;
    const version = typeof payload.latest_version === 'string' ? payload.latest_version : '';
    if (version === '' || this.toldUpdates.has(version)) return;
    this.toldUpdates.add(version);
    this.env.toastInfo(this.env.text('boot.updateLater', { version }), UPDATE_TOAST_MS);
  }

  private async waitForConnectivity(): Promise<void> {
    for (;;) {
      let status: ConnectivityStatus;
      try {
        status = normaliseConnectivity(await this.env.api.call('CheckConnectivity'));
      } catch (err) {
        this.env.log('connectivity check failed', err);
        status = unknownConnectivity;
      }
      this.set({ connectivity: status });
      if (allOnline(status)) {
        this.setCard({ waiting: false, progress: null, meta: '' });
        return;
      }
      const internetDown = status.internet_status !== 'online';
      this.setCard({
        title: { key: 'boot.launcher' },
        subtitle: { key: internetDown ? 'boot.internetTitle' : 'boot.projectTitle' },
        meta: { key: internetDown ? 'boot.internetText' : 'boot.projectText' },
        waiting: true,
        progress: null,
      });
      await this.env.sleep(CONNECTIVITY_RETRY_MS);
    }
  }

  private async loadSignedIn(startup: boolean): Promise<void> {
    const { api } = this.env;
    if (startup) this.setCard({ subtitle: { key: 'boot.loadingProfile' } });
    let user: User;
    try {
      user = await api.call('AuthMe');
    } catch (err) {
      this.env.log('no signed-in user; showing sign-in', err);
      this.clearOverlayTimer();
      this.set({
        view: 'guest',
        user: null,
        card: this.replaceCard({ ...this.cardWords, open: false }),
        bootOverlay: { shown: false, visible: false },
      });
      this.releaseOnTop();
      await this.env.frames(2);
      await this.show('ShowMainWindow');
      return;
    }

    if (startup) this.setCard({ subtitle: { key: 'boot.loadingServers' } });
    const previous = this.state.connectivity;
    const [connectivity, servers] = await Promise.allSettled([
      api.call('CheckConnectivity'),
      api.call('GetServers', 'minecraft'),
    ]);
    const list = servers.status === 'fulfilled' && Array.isArray(servers.value) ? servers.value : [];
    if (servers.status === 'rejected') this.env.log('load servers failed', servers.reason);
    this.clearOverlayTimer();
    this.set({
      view: 'authed',
      user,
      servers: list,
      serversError: servers.status === 'rejected' ? this.env.text('boot.serversError') : '',
      connectivity: connectivity.status === 'fulfilled' ? normaliseConnectivity(connectivity.value) : previous,
      bootOverlay: { shown: true, visible: true },
      card: this.replaceCard({ ...this.cardWords, open: false }),
    });
    this.releaseOnTop();
    await this.env.frames(2);
    await this.show('ShowMainWindow');
  }

  private async onAuthSuccess(): Promise<void> {
    if (this.booting) {
      this.authDuringBoot = true;
      return;
    }
    if (this.reloading) return;
    this.reloading = true;
    try {
      this.clearOverlayTimer();
      this.set({ view: 'loading', bootOverlay: { shown: true, visible: false } });
      void this.env.frames(2).then(() => {
        if (this.state.bootOverlay.shown) this.set({ bootOverlay: { shown: true, visible: true } });
      });
      await this.loadSignedIn(false);
    } finally {
      this.reloading = false;
    }
  }

  private onLogout(payload: { reason?: string } | undefined): void {
    if (payload && typeof payload === 'object' && payload.reason === 'revoked') {
      this.env.toastInfo(this.env.text('boot.sessionEnded'), 5000);
    }
    this.updating = false;
    this.memory = idleUpdateMemory;
    this.set({
      view: 'guest',
      user: null,
      servers: [],
      serversError: '',
      connectivity: unknownConnectivity,
      card: this.replaceCard({ ...this.cardWords, open: false }),
    });
    this.fadeOverlay();
  }

  private fadeOverlay(): void {
    if (!this.state.bootOverlay.shown) return;
    this.set({ bootOverlay: { shown: true, visible: false } });
    this.clearOverlayTimer();
    this.overlayTimer = this.env.setTimer(() => {
      this.overlayTimer = null;
      this.set({ bootOverlay: { shown: false, visible: false } });
    }, CARD_FADE_MS);
  }

  private clearOverlayTimer(): void {
    if (this.overlayTimer !== null) this.env.clearTimer(this.overlayTimer);
    this.overlayTimer = null;
  }

  private bringToFront(): void {
    this.runtime((r) => r.unminimise());
    this.runtime((r) => r.setAlwaysOnTop(true));
    this.runtime((r) => r.show());
    this.env.focusPage();
    this.onTopTimer = this.env.setTimer(() => {
      this.onTopTimer = null;
      this.runtime((r) => r.setAlwaysOnTop(false));
    }, ALWAYS_ON_TOP_PULSE_MS);
  }

  private releaseOnTop(): void {
    if (this.onTopTimer !== null) {
      this.env.clearTimer(this.onTopTimer);
      this.onTopTimer = null;
    }
    this.runtime((r) => r.setAlwaysOnTop(false));
  }

  private runtime(fn: (r: Api['runtime']) => void): void {
    try {
      fn(this.env.api.runtime);
    } catch (err) {
      this.env.log('window operation failed', err);
    }
  }

  private async show(op: 'ShowUpdateWindow' | 'ShowInstallWindow' | 'ShowMainWindow'): Promise<void> {
    try {
      await this.env.api.call(op);
    } catch (err) {
      this.env.log(`${op} failed`, err);
    }
  }

  /** The player's language changed: the card is worded again. */
  languageChanged = (): void => {
    this.set({ card: this.word(this.cardWords) });
  };

  private word(words: CardWords): CardState {
    const { text } = this.env;
    const language = this.env.language?.() ?? 'ru';
    return {
      ...words,
      title: worded(words.title, text, language),
      subtitle: worded(words.subtitle, text, language),
      error: worded(words.error, text, language),
      meta: worded(words.meta, text, language),
    };
  }

  /** Keeps the card's texts and answers the card worded, for a change of state that carries it. */
  private replaceCard(words: CardWords): CardState {
    this.cardWords = words;
    return this.word(words);
  }

  private setCard(patch: Partial<CardWords>): void {
    this.set({ card: this.replaceCard({ ...this.cardWords, ...patch }) });
  }

  private set(patch: Partial<RootState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
}

function probe(value: unknown): ConnectivityStatus['internet_status'] {
  return value === 'online' || value === 'offline' ? value : 'unknown';
}

export function normaliseConnectivity(value: unknown): ConnectivityStatus {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    internet_status: probe(raw.internet_status),
    api_status: probe(raw.api_status),
    cdn_status: probe(raw.cdn_status),
  };
}
