// Records exchanged with the launcher's application object. JSON keys are exactly those the
// launcher sends and expects.

export type ThemeId = 'system' | 'dark' | 'light';
export type Language = 'ru' | 'en';
export type GameLaunchBehavior = 'default' | 'tray' | 'close';

export interface LauncherSettings {
  theme: ThemeId;
  language: Language;
  developerMode: boolean;
  gameLaunchBehavior: GameLaunchBehavior;
}

export interface ClientSettings {
  serverCode: string;
  memoryMb: number;
  fullscreen: boolean;
  autoConnect: boolean;
}

export interface MemoryLimits {
  totalMemoryMb: number;
  recommendedMemoryMb: number;
  minimumMemoryMb: number;
  maximumMemoryMb: number;
  sliderStepMb: number;
}

export interface BanInfo {
  id: number;
  reason: string;
  banned_at: string;
  banned_until: string;
  banned_by_username: string;
  active: boolean;
}

export interface MinecraftTextureSummary {
  has_skin: boolean;
  skin_url: string;
  skin_updated_at: string;
}

export interface User {
  id: number;
  uuid: string;
  username: string;
  email: string;
  balance: number;
  minecraft_textures: MinecraftTextureSummary | null;
  project_ban: BanInfo | null;
  ecosystem_ban: BanInfo | null;
}

export interface AuthLoginResult {
  success: boolean;
  mfa_required: boolean;
  mfa_ticket?: string;
  factors?: string[];
  telegram_delivery_hint?: string;
  recovery_codes_exhausted?: boolean;
  recovery_renewal_ticket?: string;
  user?: User;
}

export interface AuthRecoveryCodesResult {
  recovery_codes: string[];
}

export interface DeviceStart {
  authorization_url: string;
  expires_in: number;
}

export interface DevicePoll {
  status: 'pending' | 'authenticated';
}

export interface ServerPresentationMod {
  name: string;
  version: string;
  description: string;
}

export interface ServerPresentation {
  summary: { title: string; meta: string } | null;
  description: string;
  highlights: string[];
  client_mods: ServerPresentationMod[];
  server_mods: ServerPresentationMod[];
}

export interface Server {
  id: number;
  game: string;
  code: string;
  name: string;
  presentation: ServerPresentation | null;
  version: string;
  online: number;
  max_online: number;
  top_online: number;
  last_status: string;
}

export type ProbeStatus = 'online' | 'offline' | 'unknown';

export interface ConnectivityStatus {
  internet_status: ProbeStatus;
  api_status: ProbeStatus;
  cdn_status: ProbeStatus;
}

export interface MinecraftProcessState {
  running: boolean;
  pid: number;
  server_code: string;
  started_at?: string;
  behavior?: string;
  external: boolean;
}

/** How a game the launcher read the output of ended ("minecraft:exited" adds it to the state). */
export interface MinecraftExitInfo {
  /** The exit code; null when a signal ended the game. */
  exitCode?: number | null;
  /** 0, or the number of the signal that ended the game. */
  signal?: number;
  /** The signal's short name ("KILL", "SEGV") when a signal ended the game. */
  signalName?: string;
  durationMs?: number;
  logName?: string;
  /** The crash report the game wrote while it ran (a file name). */
  crashReport?: string;
}

export type MinecraftExitedPayload = MinecraftProcessState & MinecraftExitInfo;

export interface ConsoleLine {
  text: string;
  stream: 'out' | 'err';
  /** The line was longer than the launcher sends and arrives cut. */
  cut?: boolean;
}

/** The game console's ring (GetMinecraftConsole): lines numbered from firstSeq up. */
export interface MinecraftConsole {
  gameId: string;
  serverCode: string;
  firstSeq: number;
  lines: ConsoleLine[];
  running: boolean;
  logName: string;
  exit?: { exitCode: number; signal: number; durationMs: number; crashReport?: string };
}

/** New console lines ("minecraft:console"); `skipped` lines came too fast and were not sent. */
export interface ConsoleBatch {
  gameId: string;
  serverCode: string;
  firstSeq: number;
  lines: ConsoleLine[];
  skipped: number;
}

export interface OpenRequest {
  url: string;
  target: string;
  server_code: string;
}

export interface InstallState {
  needs_setup: boolean;
  install_directory: string;
  already_installed: boolean;
  current_exe: string;
  target_exe: string;
  launch_dir: string;
  source_shortcut_path: string;
  desktop_shortcut_path: string;
  start_menu_shortcut_path: string;
  can_create_source_shortcut: boolean;
}

export interface UpdateCheckResult {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  url?: string;
  sha256?: string;
  size?: number;
  sequence?: number;
  recovered_from_rollback?: boolean;
  update_deferred_until?: string;
  /** Payload digest of the release on offer. */
  release_digest?: string;
  /** Why the release the network names is not taken (downgrade, replay, bad signature, …). */
  refused?: string;
  /** A newer release exists, but this installation is updated by whoever installed it. */
  managed_elsewhere?: boolean;
  /** Rolled back twice here: not offered again until a newer release appears. */
  update_blocked?: boolean;
  /** The recorded reason of the release's last failed install here. */
  update_failure?: string;
  /** Tell the player once that the launcher came back from a rolled-back update. */
  rollback_notice?: boolean;
}

export interface ClientVerification {
  serverCode: string;
  releaseId: string;
  sequence: number;
  manifestSha256: string;
  totalFiles: number;
  missingFiles: number;
  missingBytes: number;
  extraFiles: number;
  // The server's Java runtime matches its installation record; a damaged one is also counted in missingFiles.
  runtimeHealthy: boolean;
  healthy: boolean;
}

export interface ClientRepairResult extends ClientVerification {
  downloadedFiles: number;
  downloadedBytes: number;
}

export interface DiagnosticsResult {
  path: string;
  fileCount: number;
  totalBytes: number;
}

export interface FrontendLogEntry {
  level: string;
  component: string;
  message: string;
  stack?: string;
  context?: Record<string, string>;
}

/** Every bound operation the page calls: positional arguments and the resolved result. */
export interface AppOperations {
  ApplyLauncherUpdate(url: string, sha256: string): null;
  AuthCompleteRecoveryRenewal(): User;
  AuthLogin(login: string, password: string, remember: boolean): AuthLoginResult;
  AuthStartTavrolinID(remember: boolean): DeviceStart;
  AuthPollTavrolinID(): DevicePoll;
  AuthCancelTavrolinID(): null;
  AuthLogout(): null;
  AuthMe(): User;
  AuthCheckSession(): boolean;
  AuthRenewRecoveryCodes(ticket: string): AuthRecoveryCodesResult;
  AuthVerifyMFA(ticket: string, factor: string, code: string, remember: boolean): AuthLoginResult;
  CancelMinecraftLaunch(): null;
  CheckConnectivity(): ConnectivityStatus;
  CheckDevelopmentConnectivity(): ConnectivityStatus;
  CheckLauncherUpdate(): UpdateCheckResult;
  ConfirmLauncherHealth(): null;
  ChooseLauncherInstallDirectory(current: string): string;
  CompleteLauncherInstall(
    directory: string,
    sourceShortcut: boolean,
    desktopShortcut: boolean,
    startMenuShortcut: boolean,
  ): null;
  ConsumeProtocolOpen(): OpenRequest | null;
  EnsureCanonicalLauncherAndQuit(): boolean;
  ExportDiagnostics(): DiagnosticsResult;
  GetClientSettings(serverCode: string): ClientSettings;
  GetLauncherInstallState(): InstallState;
  GetLauncherSettings(): LauncherSettings;
  GetLauncherVersion(): string;
  GetMemoryLimits(): MemoryLimits;
  GetMinecraftConsole(): MinecraftConsole | null;
  GetMinecraftProcessState(): MinecraftProcessState;
  GetServers(game: string): Server[];
  IsCanonicalLauncher(): boolean;
  LaunchMinecraft(serverCode: string): null;
  LogFrontend(entry: FrontendLogEntry): null;
  OpenClientFolder(serverCode: string): null;
  OpenMinecraftCrashReport(): null;
  OpenMinecraftGameLog(): null;
  OpenLauncherDataFolder(): null;
  OpenLauncherLogsFolder(): null;
  RepairMinecraftClient(serverCode: string): ClientRepairResult;
  ResetLauncherSettings(): LauncherSettings;
  SaveClientSettings(serverCode: string, settings: ClientSettings): ClientSettings;
  SaveLauncherSettings(settings: LauncherSettings): LauncherSettings;
  ShowInstallWindow(): null;
  ShowMainWindow(): null;
  ShowUpdateWindow(): null;
  VerifyMinecraftClient(serverCode: string): ClientVerification;
}

export type OpName = keyof AppOperations;
export type OpArgs<K extends OpName> = Parameters<AppOperations[K]>;
export type OpResult<K extends OpName> = ReturnType<AppOperations[K]>;

export interface UpdateProgressPayload {
  stage?: string;
  /** "update.stage.downloading", ".verifying", ".installing", ".restarting": the page words the step by it. */
  code?: string;
  message?: string;
  progress?: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  speed_bps?: number;
}

export interface RepairProgressPayload {
  serverCode: string;
  /** "client.repair.starting", "client.repair.downloading", "client.repair.finished". */
  code?: string;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  currentFile: string;
  fileIndex: number;
  fileTotal: number;
  speedBps: number;
}

export interface LaunchStagePayload {
  stage: string;
  /** "launch.stage.<name>": the page words the stage by it; `message` is the launcher's Russian sentence. */
  code?: string;
  message: string;
  cancellable: boolean;
  progress?: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  speed_bps?: number;
}

export interface LaunchProgressPayload {
  progress?: number;
  /** "launch.progress.java", ".bootstrap", ".files" (with file_index of file_count), ".filesDone" (with file_count). */
  code?: string;
  file_index?: number;
  file_count?: number;
  message?: string;
  speed_bps?: number;
  downloaded_bytes?: number;
  total_bytes?: number;
  current_file?: string;
  cancellable?: boolean;
}

/** A failed launch or launcher update: the launcher's message, the code the page words it by, the error's kind. */
export interface FailurePayload {
  message: string;
  /** "launch.error.<stage>", "launch.error.user", … or "update.error.signature", … */
  code?: string;
  kind?: string;
}
export type LaunchFailurePayload = FailurePayload;

/** The service ended the running game's session for good: the player rejoins from the launcher. */
export interface GameSessionEndedPayload {
  server_code?: string;
  code?: string;
  message?: string;
}

/** Every event the launcher emits, with its payload (undefined for an event without one). */
export interface AppEvents {
  'app:second-instance': undefined;
  'launcher:restored-from-tray': undefined;
  'launcher:settings-changed': LauncherSettings;
  'client:repair-progress': RepairProgressPayload;
  'update:progress': UpdateProgressPayload;
  'update:status': string;
  /** Older launchers sent the message alone. */
  'update:error': FailurePayload | string;
  'update:available': UpdateCheckResult;
  'auth:success': undefined;
  'auth:logout': { reason?: string } | undefined;
  /** A keyring call is waiting for the player (an unlock prompt), or is over. */
  'auth:keyring-wait': { waiting?: boolean };
  /** Older launchers sent the message alone. */
  'launch:error': LaunchFailurePayload | string;
  'launch:cancelled': string;
  'launch:done': undefined;
  'minecraft:started': MinecraftProcessState;
  'minecraft:exited': MinecraftExitedPayload;
  'minecraft:console': ConsoleBatch;
  'minecraft:session-ended': GameSessionEndedPayload;
  'protocol:open': OpenRequest;
  'launch:stage': LaunchStagePayload;
  'launch:progress': LaunchProgressPayload;
}

export type EventName = keyof AppEvents;

/** The object the desktop shell injects as window.tavrolin. */
export interface TavrolinBridge {
  app: Record<string, (...args: unknown[]) => Promise<unknown>>;
  /** Settings the launcher gives the page at start (absent in older launchers and the mock). */
  config?: {
    /** The network hosts of this run: content network, public, account and sign-in sites. */
    hosts?: Partial<Record<'content' | 'site' | 'account' | 'signIn', string>>;
  };
  runtime: {
    /** Resolves once the system browser was asked to open the URL; rejects when it could not be. */
    openURL(url: string): Promise<void>;
    on(event: string, cb: (payload?: unknown) => void): () => void;
    quit(): void;
    isMaximised(): Promise<boolean>;
    maximise(): void;
    minimise(): void;
    setAlwaysOnTop(on: boolean): void;
    show(): void;
    unmaximise(): void;
    unminimise(): void;
    /** Moves the window with the pointer that is pressed now (frameless title bars). */
    startDrag(): void;
  };
}

declare global {
  interface Window {
    tavrolin?: TavrolinBridge;
  }
}
