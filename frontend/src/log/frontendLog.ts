import type { FrontendLogEntry } from '../bridge/types';

export const MESSAGE_LIMIT = 8000;
export const STACK_LIMIT = 16000;
export const CONTEXT_VALUE_LIMIT = 2000;
export const DUPLICATE_WINDOW_MS = 2000;
export const FORGET_AFTER_MS = 8000;

export interface LogRecord {
  level: 'error' | 'warn' | 'info';
  component: string;
  message: string;
  stack?: string;
  context?: unknown;
}

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

/** One console argument as text: errors as "Name: message", strings unchanged, the rest as JSON. */
export function renderValue(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === 'string') return value;
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // circular or otherwise not serialisable
  }
  return String(value);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (!value || typeof value !== 'object') return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

export function toEntry(record: LogRecord): FrontendLogEntry {
  const entry: FrontendLogEntry = {
    level: record.level,
    component: record.component,
    message: cut(record.message, MESSAGE_LIMIT),
    stack: cut(record.stack ?? '', STACK_LIMIT),
  };
  if (isPlainObject(record.context)) {
    const context: Record<string, string> = {};
    for (const [k, v] of Object.entries(record.context)) context[k] = cut(renderValue(v), CONTEXT_VALUE_LIMIT);
    entry.context = context;
  }
  return entry;
}

/**
 * Sends front-end records into the launcher log. A record equal to one sent less than two seconds
 * ago is dropped, and records raised while a record is being sent (by the sending itself) are too.
 */
export class LogForwarder {
  private readonly recent = new Map<string, number>();
  private sending = false;

  constructor(
    private readonly send: (entry: FrontendLogEntry) => Promise<unknown>,
    private readonly now: () => number = Date.now,
  ) {}

  forward(record: LogRecord): void {
    if (this.sending) return;
    const entry = toEntry(record);
    const at = this.now();
    for (const [key, when] of this.recent) {
      if (at - when > FORGET_AFTER_MS) this.recent.delete(key);
    }
    const key = JSON.stringify([entry.level, entry.component, entry.message, entry.stack]);
    const last = this.recent.get(key);
    if (last !== undefined && at - last < DUPLICATE_WINDOW_MS) return;
    this.recent.set(key, at);
    this.sending = true;
    try {
      this.send(entry).catch(() => undefined);
    } catch {
      // the launcher log is best effort
    } finally {
      this.sending = false;
    }
  }
}

export interface LoggingTarget {
  console: Pick<Console, 'error' | 'warn'>;
  addEventListener: Window['addEventListener'];
}

let installed = false;

/** Routes console errors and warnings, uncaught errors and unhandled rejections to the launcher log. */
export function installFrontendLogging(forwarder: LogForwarder, target: LoggingTarget): void {
  if (installed) return;
  installed = true;
  const { console: con } = target;
  for (const level of ['error', 'warn'] as const) {
    const original = con[level].bind(con);
    con[level] = (...args: unknown[]) => {
      original(...args);
      const firstError = args.find((a): a is Error => a instanceof Error);
      forwarder.forward({
        level,
        component: 'console',
        message: args.map(renderValue).join(' '),
        stack: firstError?.stack ?? '',
      });
    };
  }
  target.addEventListener('error', (event: ErrorEvent) => {
    const err: unknown = event.error;
    forwarder.forward({
      level: 'error',
      component: 'window',
      message: event.message || (err instanceof Error ? err.message : '') || 'Unhandled frontend error',
      stack: err instanceof Error ? (err.stack ?? '') : '',
      context: { filename: event.filename, line: event.lineno, column: event.colno },
    });
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    forwarder.forward({
      level: 'error',
      component: 'promise',
      message: reason instanceof Error ? reason.message : renderValue(reason),
      stack: reason instanceof Error ? (reason.stack ?? '') : '',
    });
  });
  forwarder.forward({ level: 'info', component: 'bootstrap', message: 'Frontend logging initialized' });
}
