/**
 * A failed launcher call. The launcher settles it with `{message, kind, code?, retryAfterMs?}`
 * (docs/bridge.md); screens decide what to do by `kind` and `code`, never by the message text.
 */
export type ErrorKind =
  | 'other'
  | 'not_found'
  | 'permission'
  | 'exists'
  | 'invalid_argument'
  | 'cancelled'
  | 'timeout'
  | 'temporary_network'
  | 'closed'
  | 'unavailable'
  | 'integrity'
  | 'protocol'
  | 'rate_limited';

const KINDS: ReadonlySet<string> = new Set<ErrorKind>([
  'other', 'not_found', 'permission', 'exists', 'invalid_argument', 'cancelled', 'timeout',
  'temporary_network', 'closed', 'unavailable', 'integrity', 'protocol', 'rate_limited',
]);

export class LauncherError extends Error {
  readonly kind: ErrorKind;
  /** A service error code ("auth.invalid_credentials") or the launcher's own ("session_revoked"). */
  readonly code?: string;
  /** How long the service asked us to wait before trying again. */
  readonly retryAfterMs?: number;

  constructor(message: string, kind: ErrorKind = 'other', code?: string, retryAfterMs?: number) {
    super(message);
    this.name = 'LauncherError';
    this.kind = kind;
    if (code !== undefined) this.code = code;
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs;
  }
}

/** Any rejection reason as a LauncherError, keeping the kind, code and wait it carries. */
export function toLauncherError(reason: unknown): LauncherError {
  if (reason instanceof LauncherError) return reason;
  if (reason !== null && typeof reason === 'object') {
    const r = reason as { message?: unknown; kind?: unknown; code?: unknown; retryAfterMs?: unknown };
    const message = typeof r.message === 'string' ? r.message : String(reason);
    const kind = typeof r.kind === 'string' && KINDS.has(r.kind) ? (r.kind as ErrorKind) : 'other';
    const code = typeof r.code === 'string' && r.code !== '' ? r.code : undefined;
    const wait =
      typeof r.retryAfterMs === 'number' && Number.isFinite(r.retryAfterMs) && r.retryAfterMs >= 0
        ? r.retryAfterMs
        : undefined;
    const err = new LauncherError(message, kind, code, wait);
    if (reason instanceof Error && reason.stack) err.stack = reason.stack;
    return err;
  }
  return new LauncherError(typeof reason === 'string' ? reason : String(reason));
}

/** The kind of a failure the page caught ('other' for anything that is not a launcher error). */
export function errorKind(err: unknown): ErrorKind {
  return err instanceof LauncherError ? err.kind : toLauncherError(err).kind;
}

/** The launcher's code of a failure, or undefined. */
export function errorCode(err: unknown): string | undefined {
  return err instanceof LauncherError ? err.code : toLauncherError(err).code;
}

/**
 * The player's session is over (revoked, expired, or nobody is signed in): the launcher has
 * announced it with "auth:logout", and the page goes back to sign-in. Every other failure (a 5xx,
 * a 429, the network) leaves the player signed in.
 */
export function isSessionOver(err: unknown): boolean {
  const code = errorCode(err);
  return code === 'session_revoked' || code === 'no_stored_session';
}

/** The keyring refused to keep the session or did not answer in time: it can be signed in without "remember me". */
export function isKeyringRefusal(err: unknown): boolean {
  const code = errorCode(err);
  return code === 'keyring_locked' || code === 'keyring_timeout';
}

/**
 * The sentence a player sees for a failure: for a failed secure connection (codes "tls_…") only the
 * launcher's own first sentence ("the connection to cdn.example is not trusted"), whose cause is in
 * the launcher's log; any other failure's whole message.
 */
const TLS_SENTENCE =
  /the connection to \S+ is not trusted|the connection to \S+ is not secure: the server [^:]+|the secure connection to \S+ failed/;

export function playerMessage(err: unknown): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : String(err ?? '');
  const code = err !== null && typeof err === 'object' ? (err as { code?: unknown }).code : undefined;
  if (typeof code === 'string' && code.startsWith('tls_')) {
    const sentence = TLS_SENTENCE.exec(message);
    if (sentence) return sentence[0];
  }
  return message;
}
