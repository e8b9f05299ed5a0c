// The client settings dialog's rules: defaults, the memory field and slider, repair progress.
import type { ClientSettings, Language, MemoryLimits, RepairProgressPayload } from '../bridge/types';
import { formatBytes, formatEta, formatSpeed } from '../format/bytes';
import { translate } from '../i18n/translate';

export const defaultLimits: MemoryLimits = {
  totalMemoryMb: 0,
  recommendedMemoryMb: 2048,
  minimumMemoryMb: 2048,
  maximumMemoryMb: 2048,
  sliderStepMb: 256,
};

export const defaultClientSettings: ClientSettings = {
  serverCode: '',
  memoryMb: 2048,
  fullscreen: false,
  autoConnect: true,
};

const finite = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** Answer fields of the right type replace the defaults. */
export function mergeLimits(answer: unknown): MemoryLimits {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Partial<Record<keyof MemoryLimits, unknown>>;
  return {
    totalMemoryMb: finite(a.totalMemoryMb, defaultLimits.totalMemoryMb),
    recommendedMemoryMb: finite(a.recommendedMemoryMb, defaultLimits.recommendedMemoryMb),
    minimumMemoryMb: finite(a.minimumMemoryMb, defaultLimits.minimumMemoryMb),
    maximumMemoryMb: finite(a.maximumMemoryMb, defaultLimits.maximumMemoryMb),
    sliderStepMb: finite(a.sliderStepMb, defaultLimits.sliderStepMb),
  };
}

/** Answer fields replace the defaults; the server code is always the dialog's. */
export function mergeClientSettings(answer: unknown, serverCode: string): ClientSettings {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Partial<Record<keyof ClientSettings, unknown>>;
  return {
    serverCode,
    memoryMb: finite(a.memoryMb, defaultClientSettings.memoryMb),
    fullscreen: typeof a.fullscreen === 'boolean' ? a.fullscreen : defaultClientSettings.fullscreen,
    autoConnect: typeof a.autoConnect === 'boolean' ? a.autoConnect : defaultClientSettings.autoConnect,
  };
}

export function clampMemory(value: number, limits: MemoryLimits): number {
  return Math.min(limits.maximumMemoryMb, Math.max(limits.minimumMemoryMb, value));
}

/** The field keeps digits only. */
export function memoryDigits(text: string): string {
  return text.replace(/\D+/g, '');
}

/** Typing: the digits stay in the field and the value follows them, clamped; an empty field keeps the value. */
export function typeMemory(text: string, current: number, limits: MemoryLimits): { text: string; value: number } {
  const digits = memoryDigits(text);
  const parsed = digits === '' ? NaN : Number(digits);
  return { text: digits, value: Number.isFinite(parsed) ? clampMemory(parsed, limits) : current };
}

export interface MemoryCommit {
  value: number;
  text: string;
  /** The typed number was above the maximum. */
  aboveMaximum: boolean;
}

/** Leaving the field (or Enter): a non-number takes the current value, else the recommended one; clamped. */
export function commitMemory(text: string, current: number, limits: MemoryLimits): MemoryCommit {
  const digits = memoryDigits(text);
  const typed = digits === '' ? NaN : Number(digits);
  let value: number;
  if (Number.isFinite(typed)) value = typed;
  else value = Number.isFinite(current) ? current : limits.recommendedMemoryMb;
  const clamped = clampMemory(value, limits);
  return { value: clamped, text: String(clamped), aboveMaximum: Number.isFinite(typed) && typed > limits.maximumMemoryMb };
}

/** The slider's filled share in percent. */
export function sliderFill(value: number, limits: MemoryLimits): number {
  const range = limits.maximumMemoryMb - limits.minimumMemoryMb;
  if (!(range > 0)) return 0;
  return Math.min(100, Math.max(0, ((value - limits.minimumMemoryMb) / range) * 100));
}

/** A repair progress event for this dialog's server, or null for any other. */
export function repairProgressFor(payload: unknown, serverCode: string): RepairProgressPayload | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Partial<RepairProgressPayload>;
  if (typeof p.serverCode !== 'string' || p.serverCode.toLowerCase() !== serverCode.toLowerCase()) return null;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    serverCode: p.serverCode,
    progress: Math.min(100, Math.max(0, n(p.progress))),
    downloadedBytes: n(p.downloadedBytes),
    totalBytes: n(p.totalBytes),
    currentFile: typeof p.currentFile === 'string' ? p.currentFile : '',
    fileIndex: n(p.fileIndex),
    fileTotal: n(p.fileTotal),
    speedBps: n(p.speedBps),
  };
}

/** The line under the repair's bar: percent, bytes, and the speed and time left once they are known. */
export function repairProgressText(p: RepairProgressPayload, language: Language): string {
  const parts = [
    translate(language, 'client.repair.progress', {
      progress: Math.round(p.progress),
      current: formatBytes(p.downloadedBytes, language),
      total: formatBytes(p.totalBytes, language),
    }),
  ];
  const speed = formatSpeed(p.speedBps, language);
  if (speed !== '') parts.push(speed);
  const eta = p.totalBytes > 0 ? formatEta(p.totalBytes - p.downloadedBytes, p.speedBps, language) : '';
  if (eta !== '') parts.push(eta);
  return parts.join(' · ');
}
