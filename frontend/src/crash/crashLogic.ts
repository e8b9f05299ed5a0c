// The crash help's decisions: whether an ended game needs it, which known cause its output shows
// (from the table in signatures.json), and how the dialog words the exit and the time it ran.
import type { MinecraftConsole, MinecraftExitedPayload } from '../bridge/types';
import type { TextKey, TextParams } from '../i18n/translate';
import table from './signatures.json';

export type CrashAction = 'clientSettings' | 'repair' | 'graphicsHelp' | 'crashReport';

export interface Signature {
  id: string;
  lines?: string[];
  unless?: string[];
  ignoreCase?: boolean;
  crashReport?: boolean;
  action: CrashAction;
}

/** A signature with its patterns compiled. */
export interface Rule {
  id: string;
  action: CrashAction;
  lines: RegExp[];
  unless: RegExp[];
  crashReport: boolean;
}

const actions: readonly CrashAction[] = ['clientSettings', 'repair', 'graphicsHelp', 'crashReport'];

/** Compiles a table; a signature with an unknown action or a broken pattern is left out. */
export function compileSignatures(signatures: readonly Signature[]): Rule[] {
  const rules: Rule[] = [];
  for (const s of signatures) {
    if (typeof s?.id !== 'string' || !actions.includes(s.action)) continue;
    try {
      const flags = s.ignoreCase ? 'i' : '';
      rules.push({
        id: s.id,
        action: s.action,
        lines: (s.lines ?? []).map((p) => new RegExp(p, flags)),
        unless: (s.unless ?? []).map((p) => new RegExp(p, flags)),
        crashReport: s.crashReport === true,
      });
    } catch {
      // a broken pattern in the data file costs its own signature only
    }
  }
  return rules;
}

export const knownCauses: Rule[] = compileSignatures(table.signatures as Signature[]);

/** Games ending sooner than this count as failed starts even with exit code 0. */
export const EARLY_EXIT_MS = 30_000;

/** The crash help is for a game that ended with a non-zero code or a signal, or within 30 s. */
export function needsCrashHelp(exit: MinecraftExitedPayload | null | undefined): boolean {
  if (!exit || typeof exit.durationMs !== 'number') return false;  // the launcher did not watch this game
  if (typeof exit.signal === 'number' && exit.signal > 0) return true;
  if (typeof exit.exitCode === 'number' && exit.exitCode !== 0) return true;
  return exit.durationMs < EARLY_EXIT_MS;
}

/** The first rule the output (or the crash report) shows, in table order. */
export function diagnose(lines: readonly string[], hasCrashReport: boolean, rules: readonly Rule[] = knownCauses): Rule | null {
  for (const rule of rules) {
    if (rule.crashReport) {
      if (hasCrashReport) return rule;
      continue;
    }
    const hit = lines.some((l) => rule.lines.some((re) => re.test(l)) && !rule.unless.some((re) => re.test(l)));
    if (hit) return rule;
  }
  return null;
}

type Text = (key: TextKey, params?: TextParams) => string;

/** "Exit code: 1" or "Ended by signal SIGKILL". */
export function exitText(exit: MinecraftExitedPayload, text: Text): string {
  if (typeof exit.signal === 'number' && exit.signal > 0) {
    return text('crash.signal', { name: exit.signalName ? `SIG${exit.signalName}` : String(exit.signal) });
  }
  return text('crash.exitCode', { code: exit.exitCode ?? '?' });
}

/** The time the game ran: "42 s", "3 min 05 s", "1 h 02 min". */
export function durationText(ms: number, text: Text): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n: number) => String(n).padStart(2, '0');
  if (h > 0) return text('duration.hours', { h, m: pad(m) });
  if (m > 0) return text('duration.minutes', { m, s: pad(s) });
  return text('duration.seconds', { s });
}

/** Lines of output the dialog shows. */
export const CRASH_LINES = 40;

/** What the crash dialog shows for an ended game. */
export interface CrashHelp {
  serverCode: string;
  exit: MinecraftExitedPayload;
  /** The last lines of the game's output. */
  lines: string[];
  diagnosis: Rule | null;
  /** The crash report the game wrote (a file name), or "". */
  crashReport: string;
}

/** The dialog's content from the exit and the console's ring (null when it could not be read). */
export function crashHelpFor(
  exit: MinecraftExitedPayload,
  ring: MinecraftConsole | null,
  fallbackServer: string,
  rules: readonly Rule[] = knownCauses,
): CrashHelp {
  const all = Array.isArray(ring?.lines) ? ring.lines.map((l) => (typeof l?.text === 'string' ? l.text : '')) : [];
  const crashReport = typeof exit.crashReport === 'string' ? exit.crashReport : '';
  return {
    serverCode: ring?.serverCode || exit.server_code || fallbackServer,
    exit,
    lines: all.slice(-CRASH_LINES),
    diagnosis: diagnose(all, crashReport !== '', rules),
    crashReport,
  };
}
