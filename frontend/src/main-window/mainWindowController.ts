import type { Api } from '../bridge/api';
import type {
  ConnectivityStatus,
  MinecraftConsole,
  MinecraftExitedPayload,
  MinecraftProcessState,
  OpenRequest,
  Server,
  User,
} from '../bridge/types';
import { crashHelpFor, needsCrashHelp } from '../crash/crashLogic';
import type { CrashHelp } from '../crash/crashLogic';
import { errorKind, isSessionOver } from '../bridge/errors';
import { hiddenConnection } from '../components/connection';
import type { ConnectionOverlayState } from '../components/connection';
import { tooManyAttemptsText } from '../i18n/errorTexts';
import { hasText } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';
import { SpeedExpiry } from '../format/speedExpiry';
import { normaliseConnectivity } from '../root/rootController';
import { isBanned } from './banLogic';
import {
  applyProgress,
  applyStage,
  connectivityProblem,
  cutStep,
  failedStage,
  failureMessage,
  findServer,
  idleLaunch,
  idleProcess,
  isNetworkFailure,
  isNetworkLike,
  launchFailure,
  networkFailureText,
  normaliseProcess,
  protocolServerCode,
  sortServers,
} from './launchLogic';
import type { Confirming, CutStep, LaunchState } from './launchLogic';

export const SESSION_CHECK_MS = 15_000;
export const CONNECTIVITY_CHECK_MS = 300_000;
/** While a connection problem is shown, it is checked this often, so that it clears soon after it ends. */
export const CONNECTIVITY_RECHECK_MS = 15_000;
export const SERVER_RELOAD_MS = 30_000;
export const PROCESS_POLL_MS = 2_000;
export const RESTORED_SHOWN_MS = 1_800;
export const SESSION_ENDED_SHOWN_MS = 10_000;

// There is no news page until the network publishes a feed.
export type MainView = 'servers' | 'settings';

export const OVERLAY_HIDE_MS = 240;
export const OVERLAY_RELEASE_MS = 280;

/**
 * The launch overlay: present (takes its space) and visible (faded in) separately, with the launch
 * record and server it shows, kept while it fades out.
 */
export interface OverlayState {
  present: boolean;
  visible: boolean;
  code: string;
  launch: LaunchState;
}

export interface MainState {
  view: MainView;
  selected: string;
  launchingCode: string;
  launch: LaunchState;
  overlay: OverlayState;
  /** The last positive speed sample, shown while samples are missing. */
  lastSpeed: number;
  process: MinecraftProcessState;
  user: User | null;
  dismissedBanId: number | null;
  servers: Server[];
  loading: boolean;
  error: string;
  connection: ConnectionOverlayState;
  /** The server a protocol request asked for, until the list holds it. */
  pendingProtocol: string;
  /** The server of the game started last: its page offers the console. */
  consoleServer: string;
  /** The crash help for a game that failed, until it is closed. */
  crash: CrashHelp | null;
}

export interface MainWindowInputs {
  user: User;
  servers: Server[];
  serversError: string;
  connectivity: ConnectivityStatus;
}

export interface MainWindowEnvironment {
  api: Api;
  text(key: TextKey, params?: TextParams): string;
  toast: {
    success(message: string): void;
    error(message: string, duration?: number): void;
    info(message: string): void;
  };
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** Resolves after the given number of animation frames. */
  frames(count: number): Promise<void>;
  /** Calls back whenever the launcher's window gains focus; returns the unsubscribe function. */
  onWindowFocus(cb: () => void): () => void;
  log(message: string, err?: unknown): void;
}

/**
 * The main window's state and behaviour without a screen: the refresh timers, the server list and
 * selection, the launch and its events, the game process state, protocol requests, bans and sign-out.
 */
export class MainWindowController {
  private state: MainState;
  private readonly listeners = new Set<() => void>();
  private readonly unsubscribers: Array<() => void> = [];
  private readonly timers = new Set<unknown>();
  private restoredTimer: unknown = null;
  private recheckTimer: unknown = null;
  private readonly speedExpiry: SpeedExpiry;
  private lastConnectivity: ConnectivityStatus | null;
  private connectivitySeq = 0;
  private sessionChecking = false;
  private started = false;
  private stopped = false;
  private protocolConsumed = false;
  /** The server of the running or last failed launch, named by the overlay. */
  private launchCode = '';
  private overlayWanted = false;
  private overlayTimers: unknown[] = [];
  private readyReported = false;
  private onReady: (() => void) | null = null;

  constructor(
    private env: MainWindowEnvironment,
    inputs: MainWindowInputs,
  ) {
    this.speedExpiry = new SpeedExpiry(env);
    const servers = sortServers(Array.isArray(inputs.servers) ? inputs.servers : []);
    this.lastConnectivity = inputs.connectivity ? normaliseConnectivity(inputs.connectivity) : null;
    const problem = connectivityProblem(this.lastConnectivity);
    this.state = {
      view: 'servers',
      selected: servers[0]?.code ?? '',
      launchingCode: '',
      launch: idleLaunch,
      overlay: { present: false, visible: false, code: '', launch: idleLaunch },
      lastSpeed: 0,
      process: idleProcess,
      user: inputs.user,
      dismissedBanId: null,
      servers,
      loading: false,
      error: servers.length === 0 ? inputs.serversError : '',
      connection: problem ? { visible: true, status: problem, detail: this.lastConnectivity } : hiddenConnection,
      pendingProtocol: '',
      consoleServer: '',
      crash: null,
    };
  }

  getSnapshot = (): MainState => this.state;

  setText(text: MainWindowEnvironment['text']): void {
    this.env = { ...this.env, text };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Subscribes to the launcher's events and starts the timers; `onReady` fires once for the first view. */
  start(onReady?: () => void): void {
    // a stop followed by a new start (a remount) subscribes again; the one-time calls stay done
    if (this.started) return;
    this.started = true;
    this.stopped = false;
    this.onReady = onReady ?? null;
    const { api } = this.env;
    this.unsubscribers.push(
      api.on('launch:stage', (p) => this.set({ launch: applyStage(this.state.lastSpeed, p), ...this.speedPatch(p?.speed_bps) })),
      api.on('launch:progress', (p) =>
        this.set({ launch: applyProgress(this.state.launch, p), ...this.speedPatch(p?.speed_bps) }),
      ),
      api.on('launch:done', () => {
        this.set({ launchingCode: '', launch: idleLaunch });
        this.env.toast.success(this.env.text('launch.gameStarted'));
      }),
      api.on('launch:cancelled', () => {
        this.set({ launchingCode: '', launch: idleLaunch });
        this.env.toast.info(this.env.text('launch.cancelled'));
      }),
      api.on('launch:error', (p) => void this.onLaunchError(p)),
      api.on('minecraft:started', (p) => this.setProcess(normaliseProcess(p))),
      api.on('minecraft:exited', (p) => void this.onExited(p)),
      // the service ended the running game's session for good: the game cannot rejoin by itself
      api.on('minecraft:session-ended', () => this.env.toast.error(this.env.text('launch.sessionEnded'), SESSION_ENDED_SHOWN_MS)),
      api.on('protocol:open', (p) => this.onProtocol(p)),
      this.env.onWindowFocus(() => this.onFocus()),
    );
    this.every(SESSION_CHECK_MS, () => void this.checkSession());
    this.every(CONNECTIVITY_CHECK_MS, () => void this.checkConnectivity());
    if (connectivityProblem(this.lastConnectivity)) this.scheduleRecheck();
    this.every(SERVER_RELOAD_MS, () => void this.loadServers(true));
    this.every(PROCESS_POLL_MS, () => void this.refreshProcess());
    void this.refreshProcess();
    if (!this.protocolConsumed) {
      this.protocolConsumed = true;
      void api.call('ConsumeProtocolOpen').then(
        (r) => this.onProtocol(r),
        (err: unknown) => this.env.log('consume protocol request failed', err),
      );
    }
    void this.reportReady();
  }

  stop(): void {
    this.stopped = true;
    this.started = false;
    for (const u of this.unsubscribers.splice(0)) u();
    for (const t of this.timers) this.env.clearTimer(t);
    this.timers.clear();
    this.cancelRecheck();
    if (this.restoredTimer !== null) this.env.clearTimer(this.restoredTimer);
    this.restoredTimer = null;
    this.speedExpiry.stop();
    this.clearOverlayTimers();
  }

  // --- navigation ---

  setView = (view: MainView): void => {
    this.set({ view });
  };

  select = (code: string): void => {
    if (findServer(this.state.servers, code)) this.set({ selected: code });
  };

  /** Non-silent reload (the retry button). */
  retry = (): void => {
    void this.loadServers(false);
  };

  dismissBan = (id: number): void => {
    this.set({ dismissedBanId: id });
  };

  // --- launch ---

  play = async (code: string): Promise<void> => {
    const { api, text, toast } = this.env;
    if (this.state.process.running) {
      toast.info(text('launch.alreadyRunning'));
      return;
    }
    if (this.state.launchingCode !== '') {
      toast.info(text('launch.inProgress'));
      return;
    }
    if (connectivityProblem(this.lastConnectivity)) {
      this.showConnection(this.lastConnectivity);
      this.launchCode = code;
      const error = networkFailureText(this.lastConnectivity, 'general', text) ?? text('launch.genericError');
      this.set({ launch: { ...idleLaunch, error } });
      return;
    }
    this.launchCode = code;
    this.set({ launchingCode: code, launch: { ...idleLaunch, stage: 'init', message: text('launch.prepare') }, lastSpeed: 0 });

    let user: User;
    try {
      user = await api.call('AuthMe');
    } catch (err) {
      this.env.log('load user before launch failed', err);
      this.set({ launchingCode: '', launch: idleLaunch });
      if (isSessionOver(err)) {
        // The launcher has ended the session and announced it ("auth:logout"): the sign-in window
        // takes over. Only then: a busy or unreachable service keeps the player signed in.
        this.set({ user: null, dismissedBanId: null });
        return;
      }
      const limited = tooManyAttemptsText(err, text);
      const kind = errorKind(err);
      if (limited) {
        this.set({ launch: { ...idleLaunch, error: limited } });
      } else if (isNetworkLike(err) || kind === 'temporary_network' || kind === 'timeout') {
        await this.showNetworkFailure('session', 'session');
      } else if (kind === 'unavailable') {
        this.set({ launch: { ...idleLaunch, error: text('launch.serviceUnavailable') } });
      } else {
        this.set({ launch: { ...idleLaunch, error: text('launch.genericError') } });
      }
      return;
    }
    this.set({ user });
    if (isBanned(user)) {
      this.set({ dismissedBanId: null, launchingCode: '', launch: idleLaunch });
      return;
    }

    try {
      await api.call('LaunchMinecraft', code);
    } catch (err) {
      this.env.log('launch request refused', err);
      this.set({ launchingCode: '', launch: idleLaunch });
      const message = failureMessage(err);
      if (message.toLowerCase().includes('already running')) {
        toast.info(text('launch.alreadyRunning'));
        void this.refreshProcess();
      } else if (isNetworkLike(message)) {
        await this.showNetworkFailure('files', 'general');
      } else {
        this.set({ launch: { ...idleLaunch, error: text('launch.genericError') } });
      }
    }
  };

  cancel = async (): Promise<void> => {
    try {
      await this.env.api.call('CancelMinecraftLaunch');
    } catch (err) {
      this.env.log('cancel launch failed', err);
      this.env.toast.error(this.env.text('launch.cancelError'));
    }
  };

  /** Runs the launch that failed once more (the overlay's «Повторить»). */
  retryLaunch = (): void => {
    const code = this.launchCode;
    if (code === '' || this.state.launchingCode !== '' || !this.state.launch.error) return;
    this.set({ launch: idleLaunch });
    void this.play(code);
  };

  /** Clears a shown launch error (the overlay's close button). */
  dismissLaunchError = (): void => {
    if (this.state.launchingCode === '' && this.state.launch.error) this.set({ launch: idleLaunch });
  };

  logout = async (): Promise<void> => {
    try {
      await this.env.api.call('AuthLogout');
    } catch (err) {
      this.env.log('sign-out failed', err);
      this.env.toast.error(this.env.text('launch.logoutError'));
      return;
    }
    // The launcher announces the sign-out ("auth:logout"), on which the window goes back to the
    // sign-in: the page stays, so nothing flashes in between.
    this.set({ user: null, dismissedBanId: null });
  };

  openClientFolder = async (code: string): Promise<void> => {
    try {
      await this.env.api.call('OpenClientFolder', code);
    } catch (err) {
      this.env.log('open client folder failed', err);
      this.env.toast.error(this.env.text('folder.clientError'));
    }
  };

  // --- refreshes ---

  async checkConnectivity(): Promise<ConnectivityStatus | null> {
    const seq = ++this.connectivitySeq;
    let record: ConnectivityStatus;
    try {
      record = normaliseConnectivity(await this.env.api.call('CheckConnectivity'));
    } catch (err) {
      this.env.log('connectivity check failed', err);
      return null;
    }
    // an answer overtaken by a later check is dropped
    if (seq !== this.connectivitySeq || this.stopped) return record;
    this.applyConnectivity(record);
    return record;
  }

  async loadServers(silent: boolean): Promise<void> {
    if (!silent && this.state.servers.length === 0) this.set({ loading: true });
    try {
      const list = await this.env.api.call('GetServers', 'minecraft');
      const servers = sortServers(Array.isArray(list) ? list : []);
      this.set({ servers, error: '', loading: false, ...this.selectionFor(servers) });
    } catch (err) {
      this.env.log('load servers failed', err);
      this.set({ loading: false });
      if (this.state.servers.length === 0) {
        this.set({ error: this.env.text('servers.loadError') });
        void this.checkConnectivity();
      }
    }
    void this.reportReady();
  }

  async refreshProcess(): Promise<void> {
    try {
      this.setProcess(normaliseProcess(await this.env.api.call('GetMinecraftProcessState')));
    } catch (err) {
      this.env.log('game process state query failed', err);
    }
  }

  async checkSession(): Promise<void> {
    if (this.sessionChecking) return;
    this.sessionChecking = true;
    try {
      await this.env.api.call('AuthCheckSession');
    } catch (err) {
      this.env.log('session check failed', err);
    } finally {
      this.sessionChecking = false;
    }
  }

  /** Closes the crash help. */
  dismissCrash = (): void => {
    this.set({ crash: null });
  };

  private setProcess(process: MinecraftProcessState): void {
    const own = process.running && !process.external && process.server_code !== '';
    this.set({ process, ...(own ? { consoleServer: process.server_code } : {}) });
  }

  /**
   * The game ended: a failed game (a non-zero code, a signal, or an end within 30 s) gets the crash
   * help with the last lines of its console; any other end only a notice.
   */
  private async onExited(payload: MinecraftExitedPayload): Promise<void> {
    const previous = this.state.process.server_code;
    this.setProcess(normaliseProcess(payload));
    if (!needsCrashHelp(payload)) {
      this.env.toast.info(this.env.text('launch.gameExited'));
      return;
    }
    let ring: MinecraftConsole | null = null;
    try {
      ring = await this.env.api.call('GetMinecraftConsole');
    } catch (err) {
      this.env.log('load the game console for the crash help failed', err);
    }
    const crash = crashHelpFor(payload, ring, previous);
    this.set({ crash, ...(crash.serverCode ? { consoleServer: crash.serverCode } : {}) });
  }

  private onFocus(): void {
    void this.checkSession();
    void this.checkConnectivity();
    void this.loadServers(true);
    this.env.api.call('AuthMe').then(
      (user) => this.set({ user }),
      (err: unknown) => this.env.log('refresh user on focus failed', err),
    );
  }

  private applyConnectivity(record: ConnectivityStatus): void {
    this.lastConnectivity = record;
    const problem = connectivityProblem(record);
    if (problem) {
      this.showConnection(record);
      return;
    }
    this.cancelRecheck();
    const shown = this.state.connection.status;
    if (shown === 'internet-offline' || shown === 'project-unavailable') {
      this.set({ connection: { visible: true, status: 'restored', detail: record } });
      if (this.restoredTimer !== null) this.env.clearTimer(this.restoredTimer);
      this.restoredTimer = this.env.setTimer(() => {
        this.restoredTimer = null;
        if (this.state.connection.status === 'restored') this.set({ connection: hiddenConnection });
      }, RESTORED_SHOWN_MS);
    }
  }

  private showConnection(record: ConnectivityStatus | null): void {
    const problem = connectivityProblem(record);
    if (!problem) return;
    if (this.restoredTimer !== null) this.env.clearTimer(this.restoredTimer);
    this.restoredTimer = null;
    this.set({ connection: { visible: true, status: problem, detail: record } });
    this.scheduleRecheck();
  }

  /** Checks again after CONNECTIVITY_RECHECK_MS; a check that still finds the problem schedules the next. */
  private scheduleRecheck(): void {
    if (this.recheckTimer !== null || this.stopped || !this.started) return;
    this.recheckTimer = this.env.setTimer(() => {
      this.recheckTimer = null;
      if (this.stopped) return;
      // a failed check changes nothing on screen: try again at the same pace
      void this.checkConnectivity().then((r) => {
        if (r === null && connectivityProblem(this.lastConnectivity)) this.scheduleRecheck();
      });
    }, CONNECTIVITY_RECHECK_MS);
  }

  private cancelRecheck(): void {
    if (this.recheckTimer !== null) this.env.clearTimer(this.recheckTimer);
    this.recheckTimer = null;
  }

  /**
   * Shows the failure text for a network-like failure after a fresh connectivity check: what the
   * record shows is down, or, when it shows nothing down (the connection dropped and is back, or only
   * this download failed), which step was cut short.
   */
  private async showNetworkFailure(confirming: Confirming, cut: CutStep): Promise<void> {
    const fresh = await this.checkConnectivity();
    const record = fresh ?? this.lastConnectivity;
    const { text } = this.env;
    const known = networkFailureText(record, confirming, text);
    const error = known ?? text(`launch.cut.${cut}`);
    this.set({ launch: { ...this.state.launch, error, errorTitle: known ? null : text('launch.cutTitle'), cancellable: false } });
  }

  private async onLaunchError(payload: unknown): Promise<void> {
    const { text } = this.env;
    const failure = launchFailure(payload as Parameters<typeof launchFailure>[0]);
    const stage = failedStage(failure, this.state.launch.stage);
    if (failure.message !== '') this.env.log(`launch failed (${failure.code || 'no code'}): ${failure.message}`);
    let error: string;
    if (failure.code !== '' && hasText(failure.code)) error = text(failure.code as TextKey);
    else if (failure.message.trim() !== '') error = failure.message;
    else error = text('launch.startError');
    this.set({ launchingCode: '', launch: { ...this.state.launch, error, cancellable: false } });
    if (isNetworkFailure(failure)) {
      const confirming: Confirming = cutStep(stage) !== 'general' ? 'files' : 'general';
      await this.showNetworkFailure(confirming, cutStep(stage));
    }
  }

  private onProtocol(request: OpenRequest | null | undefined): void {
    const code = protocolServerCode(request);
    if (!code) return;
    this.set({ view: 'servers', pendingProtocol: code, ...this.selectionFor(this.state.servers, code) });
  }

  private selectionFor(servers: Server[], protocol = this.state.pendingProtocol): Partial<MainState> {
    if (protocol) {
      const wanted = findServer(servers, protocol);
      if (wanted) return { selected: wanted.code, pendingProtocol: '' };
    }
    if (findServer(servers, this.state.selected)) return {};
    return { selected: servers[0]?.code ?? '' };
  }

  /**
   * A positive speed is remembered for reports that carry none, but only while reports keep
   * confirming it: a download that stops reporting (a stall, a pause before another attempt) shows
   * no speed and no time left after SPEED_STALE_MS.
   */
  private speedPatch(speed: unknown): Partial<MainState> {
    if (typeof speed !== 'number' || !(speed > 0)) return {};
    this.speedExpiry.renew(() => {
      if (this.state.launchingCode !== '') this.set({ lastSpeed: 0, launch: { ...this.state.launch, speedBps: 0 } });
    });
    return { lastSpeed: speed };
  }

  private async reportReady(): Promise<void> {
    // the list (or its error) is known whenever no non-silent load runs
    if (this.readyReported || this.state.loading) return;
    this.readyReported = true;
    await this.env.frames(2);
    this.onReady?.();
  }

  private every(ms: number, fn: () => void): void {
    const tick = () => {
      this.timers.delete(handle);
      if (this.stopped) return;
      fn();
      handle = this.env.setTimer(tick, ms);
      this.timers.add(handle);
    };
    let handle = this.env.setTimer(tick, ms);
    this.timers.add(handle);
  }

  private set(patch: Partial<MainState>): void {
    if (this.stopped) return;
    this.state = { ...this.state, ...patch };
    this.followOverlay();
    for (const l of [...this.listeners]) l();
  }

  /**
   * The overlay is wanted while a launch runs or its error shows. It appears on the next animation
   * frame; released, it fades out over OVERLAY_HIDE_MS and gives its space back after OVERLAY_RELEASE_MS.
   */
  private followOverlay(): void {
    const wanted = this.state.launchingCode !== '' || this.state.launch.error !== null;
    if (wanted) {
      this.state = { ...this.state, overlay: { ...this.state.overlay, present: true, code: this.launchCode, launch: this.state.launch } };
    }
    if (wanted === this.overlayWanted) return;
    this.overlayWanted = wanted;
    this.clearOverlayTimers();
    if (wanted) {
      void this.env.frames(1).then(() => {
        if (this.overlayWanted) this.set({ overlay: { ...this.state.overlay, visible: true } });
      });
      return;
    }
    // the fade (OVERLAY_HIDE_MS long, in the stylesheet) starts at once
    this.state = { ...this.state, overlay: { ...this.state.overlay, visible: false } };
    this.overlayTimers.push(
      this.env.setTimer(() => this.set({ overlay: { ...this.state.overlay, present: false } }), OVERLAY_RELEASE_MS),
    );
  }

  private clearOverlayTimers(): void {
    for (const t of this.overlayTimers.splice(0)) this.env.clearTimer(t);
  }
}
