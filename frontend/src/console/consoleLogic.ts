// The game console's decisions that need no screen: the level of a line (for its colour), the
// lines kept while batches arrive, search and the text copied.
import type { ConsoleBatch, ConsoleLine, MinecraftConsole } from '../bridge/types';

export type ConsoleLevel = 'fatal' | 'error' | 'warn' | 'info' | 'debug' | 'plain';

/** Lines the page keeps (the launcher's ring holds as many). */
export const MAX_SHOWN_LINES = 5000;

/** A line as shown, or the mark of lines that came too fast to be sent (`skipped` > 0). */
export interface ShownLine {
  seq: number;
  text: string;
  level: ConsoleLevel;
  stream: 'out' | 'err';
  cut: boolean;
  skipped: number;
}

const levelNames: Record<string, ConsoleLevel> = {
  FATAL: 'fatal',
  SEVERE: 'error',
  ERROR: 'error',
  WARN: 'warn',
  WARNING: 'warn',
  INFO: 'info',
  DEBUG: 'debug',
  TRACE: 'debug',
};

// A level word in the line's head: "[12:00:01] [Render thread/WARN]: ...", "[12:00:01 INFO]: ...",
// "2025-03-14 12:00:01 ERROR ...". Only the head counts: "INFO" inside a message says nothing.
const headLevel = /(?:^|[[\s/(])(FATAL|SEVERE|ERROR|WARN(?:ING)?|INFO|DEBUG|TRACE)(?=[\]\s:)]|$)/;
// Lines that continue the one before: stack frames, causes, "... 12 more", indented text.
const continuation = /^(?:\s|at\s|Caused by:|Suppressed:|\.\.\. \d+ more)/;
const failureWords = /exception|error|fatal|failed/i;

function lineHead(text: string): string {
  const end = text.indexOf(']: ');
  return text.slice(0, end >= 0 ? Math.min(end + 1, 96) : 48);
}

/**
 * The level of a line: the one its head names; a continuation line takes the level of the line
 * before; an error-stream line without a level is an error when it speaks of a failure, else a
 * warning.
 */
export function lineLevel(text: string, stream: 'out' | 'err', previous: ConsoleLevel): ConsoleLevel {
  const named = headLevel.exec(lineHead(text));
  if (named) return levelNames[named[1] as string] ?? 'plain';
  if (continuation.test(text) && previous !== 'plain') return previous;
  if (stream === 'err') return failureWords.test(text) ? 'error' : 'warn';
  if (/^(?:Exception in thread|[\w$.]+(?:Exception|Error)(?::|$))/.test(text)) return 'error';
  return 'plain';
}

/** The console of one game: its lines as shown and what the launcher said about the game. */
export interface ConsoleState {
  gameId: string;
  serverCode: string;
  running: boolean;
  logName: string;
  exit: MinecraftConsole['exit'] | null;
  lines: ShownLine[];
  /** The number the next line from the launcher will have. */
  nextSeq: number;
}

export const emptyConsole: ConsoleState = {
  gameId: '',
  serverCode: '',
  running: false,
  logName: '',
  exit: null,
  lines: [],
  nextSeq: 0,
};

function shown(lines: ConsoleLine[], firstSeq: number, previous: ConsoleLevel): ShownLine[] {
  const out: ShownLine[] = [];
  let level = previous;
  lines.forEach((l, i) => {
    const text = typeof l?.text === 'string' ? l.text : '';
    const stream = l?.stream === 'err' ? 'err' : 'out';
    level = lineLevel(text, stream, level);
    out.push({ seq: firstSeq + i, text, level, stream, cut: l?.cut === true, skipped: 0 });
  });
  return out;
}

function trimmed(lines: ShownLine[]): ShownLine[] {
  return lines.length > MAX_SHOWN_LINES ? lines.slice(lines.length - MAX_SHOWN_LINES) : lines;
}

/** The console as the launcher's ring has it (GetMinecraftConsole). */
export function fromRing(ring: MinecraftConsole | null | undefined): ConsoleState {
  if (!ring || typeof ring.gameId !== 'string') return emptyConsole;
  const lines = Array.isArray(ring.lines) ? ring.lines : [];
  const first = Number.isSafeInteger(ring.firstSeq) ? ring.firstSeq : 0;
  return {
    gameId: ring.gameId,
    serverCode: typeof ring.serverCode === 'string' ? ring.serverCode : '',
    running: ring.running === true,
    logName: typeof ring.logName === 'string' ? ring.logName : '',
    exit: ring.exit ?? null,
    lines: trimmed(shown(lines, first, 'plain')),
    nextSeq: first + lines.length,
  };
}

/**
 * Adds a batch. Lines the console already has are left out (a batch may overlap the ring fetched
 * when the console opened); a gap before the batch becomes a mark of skipped lines. A batch of
 * another game starts the console anew.
 */
export function applyBatch(state: ConsoleState, batch: ConsoleBatch): ConsoleState {
  if (!batch || typeof batch.gameId !== 'string' || !Array.isArray(batch.lines)) return state;
  const first = Number.isSafeInteger(batch.firstSeq) ? batch.firstSeq : state.nextSeq;
  const fresh = batch.gameId !== state.gameId;
  const base: ConsoleState = fresh
    ? { ...emptyConsole, gameId: batch.gameId, serverCode: batch.serverCode ?? '', running: true, nextSeq: first }
    : state;
  const drop = Math.max(0, base.nextSeq - first);
  const lines = batch.lines.slice(drop);
  if (lines.length === 0) return base === state ? state : base;
  const start = first + drop;
  const added: ShownLine[] = [];
  if (start > base.nextSeq && base.lines.length > 0) {
    added.push({ seq: base.nextSeq, text: '', level: 'plain', stream: 'out', cut: false, skipped: start - base.nextSeq });
  }
  const previous = base.lines.length > 0 ? (base.lines[base.lines.length - 1] as ShownLine).level : 'plain';
  added.push(...shown(lines, start, previous));
  return { ...base, lines: trimmed([...base.lines, ...added]), nextSeq: start + lines.length };
}

/** The lines that contain the query (ignoring case); every line for an empty query. */
export function searchLines(lines: ShownLine[], query: string): ShownLine[] {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return lines;
  return lines.filter((l) => l.skipped === 0 && l.text.toLocaleLowerCase().includes(q));
}

/** The text of the lines as copied: one per line, without the marks of skipped lines. */
export function copyText(lines: ShownLine[]): string {
  return lines
    .filter((l) => l.skipped === 0)
    .map((l) => l.text)
    .join('\n');
}

/** Whether a scrolled box shows its end (within a few pixels): only then does it follow new lines. */
export function atEnd(box: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= 24;
}
