// The main window's decisions that need no screen: connectivity problems, failure texts, the play
// button, the launch record and its events, the game process state and protocol requests.
import { playerMessage } from '../bridge/errors';
import type { ErrorKind } from '../bridge/errors';
import { russianText } from '../i18n/translate';
import type { Text, TextKey } from '../i18n/translate';
import type {
  ConnectivityStatus,
  LaunchFailurePayload,
  LaunchProgressPayload,
  LaunchStagePayload,
  MinecraftProcessState,
  OpenRequest,
  Server,
} from '../bridge/types';

export type ConnectivityProblem = 'internet-offline' | 'project-unavailable' | null;

/** The problem a connectivity record shows, if any. */
export function connectivityProblem(c: ConnectivityStatus | null | undefined): ConnectivityProblem {
  if (!c) return null;
  if (c.internet_status === 'offline') return 'internet-offline';
  if (c.internet_status === 'online' && (c.api_status === 'offline' || c.cdn_status === 'offline')) {
    return 'project-unavailable';
  }
  return null;
}

/** What a failed step was confirming: it picks the wording of a network failure. */
export type Confirming = 'general' | 'session' | 'files';

const internetTexts: Record<Confirming, TextKey> = {
  session: 'launch.offline.session',
  files: 'launch.offline.files',
  general: 'launch.offline.general',
};

/**
 * The launch failure text for a network-like failure, decided by the connectivity record; null when
 * the record shows no problem (the connection dropped and came back, or only this download failed).
 */
export function networkFailureText(
  c: ConnectivityStatus | null | undefined,
  confirming: Confirming,
  text: Text = russianText,
): string | null {
  const problem = connectivityProblem(c);
  if (problem === 'internet-offline') return text(internetTexts[confirming]);
  if (problem === 'project-unavailable' && c) {
    const api = c.api_status === 'offline';
    const cdn = c.cdn_status === 'offline';
    if (api && cdn) return text('launch.unavailable.both');
    if (api) return text('launch.unavailable.api');
    if (cdn) return text('launch.unavailable.cdn');
    return text('launch.unavailable.services');
  }
  return null;
}

/** The step a launch failure cut short, as its failure and the connection's texts name it. */
export type CutStep = 'session' | 'manifest' | 'java' | 'bootstrap' | 'files' | 'general';

/** A launch failure as the launcher reports it: an object with a code and kind, or (older) a bare message. */
export interface LaunchFailure {
  message: string;
  code: string;
  kind: ErrorKind | '';
}

export function launchFailure(payload: LaunchFailurePayload | string | undefined | null): LaunchFailure {
  if (typeof payload === 'string') return { message: payload, code: '', kind: '' };
  const p = obj(payload);
  return {
    message: typeof p.message === 'string' ? p.message : '',
    code: typeof p.code === 'string' ? p.code : '',
    kind: typeof p.kind === 'string' ? (p.kind as ErrorKind) : '',
  };
}

/** The launch stage a failure's code names ("launch.error.files" → "files"), else the given one. */
export function failedStage(failure: LaunchFailure, current: string | null): string {
  const m = /^launch\.error\.([a-z]+)$/.exec(failure.code);
  return m ? (m[1] as string) : (current ?? '');
}

/** Which step a network failure during the given launch stage cut short. */
export function cutStep(stage: string): CutStep {
  if (stage === 'manifest' || stage === 'java' || stage === 'bootstrap' || stage === 'files') return stage;
  if (stage === 'scan') return 'files';
  return 'general';
}

/** Whether a launch failure is the network's fault: by its kind, or for a bare message by its words. */
export function isNetworkFailure(failure: LaunchFailure): boolean {
  if (failure.kind !== '') {
    return failure.kind === 'temporary_network' || failure.kind === 'timeout' || failure.kind === 'unavailable';
  }
  return isNetworkLike(failure.message);
}

const networkMarkers = [
  'failed to fetch',
  'network is unreachable',
  'no such host',
  'connection refused',
  'client.timeout exceeded',
  'timeout awaiting response headers',
  'dial tcp',
  'tls handshake timeout',
  'temporarily unavailable',
  'lookup ',
  'download status',
  'fetch manifest',
  'download ',
  'timeout',
  'network',
  'connection',
];

/** Whether a failure reads like the network's fault rather than the launcher's. */
export function isNetworkLike(failure: unknown): boolean {
  const text = (failure instanceof Error ? failure.message : String(failure ?? '')).toLowerCase();
  return networkMarkers.some((m) => text.includes(m));
}

export function failureMessage(failure: unknown): string {
  if (failure instanceof Error) return playerMessage(failure);
  return typeof failure === 'string' ? failure : String(failure ?? '');
}

export interface LaunchState {
  stage: string | null;
  /** The code of the stage or progress line, by which the page words it. */
  code: string | null;
  /** The file being fetched and the number of files, for the files stage's line. */
  fileIndex: number | null;
  fileCount: number | null;
  progress: number | null;
  /** The launcher's sentence, shown only when the page has no words for the code. */
  message: string | null;
  error: string | null;
  /** A title of the failure other than the general one ("Connection lost"). */
  errorTitle: string | null;
  speedBps: number | null;
  downloadedBytes: number | null;
  totalBytes: number | null;
  currentFile: string | null;
  cancellable: boolean;
  cancelled: boolean;
}

export const idleLaunch: LaunchState = {
  stage: null,
  code: null,
  fileIndex: null,
  fileCount: null,
  progress: null,
  message: null,
  error: null,
  errorTitle: null,
  speedBps: null,
  downloadedBytes: null,
  totalBytes: null,
  currentFile: null,
  cancellable: false,
  cancelled: false,
};

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

/** A new stage replaces the record; the speed stays the one remembered for the overlay. */
export function applyStage(remembered: number, payload: LaunchStagePayload | undefined): LaunchState {
  const p = obj(payload);
  return {
    ...idleLaunch,
    stage: str(p.stage),
    code: str(p.code),
    message: str(p.message),
    progress: num(p.progress),
    downloadedBytes: num(p.downloaded_bytes),
    totalBytes: num(p.total_bytes),
    currentFile: str(p.current_file),
    cancellable: p.cancellable === true,
    speedBps: remembered > 0 ? remembered : null,
    error: null,
  };
}

/** A progress event replaces each field it carries with a value of the right type. */
export function applyProgress(state: LaunchState, payload: LaunchProgressPayload | undefined): LaunchState {
  const p = obj(payload);
  const next: LaunchState = { ...state, error: null, errorTitle: null };
  if (num(p.progress) !== null) next.progress = num(p.progress);
  if (str(p.message) !== null) {
    // a line without a code of its own is not worded by the stage's code
    next.message = str(p.message);
    next.code = str(p.code);
  }
  if (num(p.file_index) !== null) next.fileIndex = num(p.file_index);
  if (num(p.file_count) !== null) next.fileCount = num(p.file_count);
  if (num(p.speed_bps) !== null) next.speedBps = num(p.speed_bps);
  if (num(p.downloaded_bytes) !== null) next.downloadedBytes = num(p.downloaded_bytes);
  if (num(p.total_bytes) !== null) next.totalBytes = num(p.total_bytes);
  if (str(p.current_file) !== null) next.currentFile = str(p.current_file);
  if (typeof p.cancellable === 'boolean') next.cancellable = p.cancellable;
  return next;
}

export const idleProcess: MinecraftProcessState = {
  running: false,
  pid: 0,
  server_code: '',
  started_at: '',
  behavior: 'default',
  external: false,
};

/** The game process state as the launcher reports it, with every field coerced to its type. */
export function normaliseProcess(value: unknown): MinecraftProcessState {
  const v = obj(value);
  return {
    running: Boolean(v.running),
    pid: Number.isInteger(v.pid) ? (v.pid as number) : 0,
    server_code: typeof v.server_code === 'string' ? v.server_code : v.server_code == null ? '' : String(v.server_code),
    started_at: typeof v.started_at === 'string' ? v.started_at : '',
    behavior: typeof v.behavior === 'string' && v.behavior !== '' ? v.behavior : 'default',
    external: Boolean(v.external),
  };
}

/** The server code a protocol request asks to select, or null when the request does not count. */
export function protocolServerCode(request: OpenRequest | null | undefined): string | null {
  const r = obj(request);
  const target = typeof r.target === 'string' ? r.target.trim().toLowerCase() : '';
  const code = typeof r.server_code === 'string' ? r.server_code.trim() : '';
  return target === 'mcl' && code !== '' ? code : null;
}

export function sortServers(list: readonly Server[]): Server[] {
  return [...list].sort((a, b) => a.id - b.id);
}

export function findServer(list: readonly Server[], code: string): Server | undefined {
  const wanted = code.toLowerCase();
  return list.find((s) => s.code.toLowerCase() === wanted);
}

export const isOnline = (s: Server | undefined) => s?.last_status === 'online';

export type PlayButtonKind = 'cancel' | 'launching' | 'gameRunning' | 'play';

export interface PlayButton {
  kind: PlayButtonKind;
  enabled: boolean;
}

/** The play button of a server's page, by precedence: cancel, another launch, game running, play. */
export function playButton(
  server: Server | undefined,
  launchingCode: string,
  launch: LaunchState,
  process: MinecraftProcessState,
): PlayButton {
  if (server && launchingCode !== '' && launchingCode === server.code) {
    return { kind: 'cancel', enabled: launch.cancellable };
  }
  if (launchingCode !== '') return { kind: 'launching', enabled: false };
  if (process.running) return { kind: 'gameRunning', enabled: false };
  return { kind: 'play', enabled: isOnline(server) };
}

/**
 * Decides whether a click on the play button acts. The button changes meaning under the pointer
 * (Play turns into Cancel as soon as the launch starts), so a click only acts when its click
 * sequence began while the button meant what it means now: the second click of a double click on
 * Play does not cancel the launch it just started. `detail` is the event's click count (0 for the
 * keyboard).
 */
export function createPlayActivation(): (kind: PlayButtonKind, detail: number) => boolean {
  let begunAs: PlayButtonKind | null = null;
  return (kind, detail) => {
    if (detail <= 1) {
      begunAs = kind;
      return true;
    }
    return begunAs === kind;
  };
}
