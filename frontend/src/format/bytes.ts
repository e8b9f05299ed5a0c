import type { Language } from '../bridge/types';
import { translate } from '../i18n/translate';
import type { TextKey } from '../i18n/translate';

const unitKeys: TextKey[] = ['unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];

/**
 * A byte count as every screen shows it, in the units of the language: "512 B", "1.50 KB",
 * "12.5 MB", "150 GB" (three significant digits from a kilobyte up); nothing for a non-number.
 */
export function formatBytes(bytes: number, language: Language): string {
  if (typeof bytes !== 'number' || Number.isNaN(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.round(bytes)} ${translate(language, 'unit.b')}`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < unitKeys.length - 1) {
    value /= 1024;
    unit++;
  }
  // the digits follow the rounded value, so 99.996 is "100", not "100.0"
  let digits = 2;
  while (digits > 0 && Number(value.toFixed(digits)) >= 10 ** (3 - digits)) digits--;
  return `${value.toFixed(digits)} ${translate(language, unitKeys[unit] as TextKey)}`;
}

/** A download speed; nothing for 0 or less. */
export function formatSpeed(bytesPerSecond: number, language: Language): string {
  if (!(bytesPerSecond > 0)) return '';
  return translate(language, 'unit.perSecond', { size: formatBytes(bytesPerSecond, language) });
}

/** Longer waits say nothing a player can use. */
const ETA_LIMIT_S = 99 * 3600;

/**
 * How long a download has left at its speed: "осталось 45 с", "2 min 30 s left", "26 min left" (the
 * seconds only under ten minutes), "4 h 1 min left"; nothing when the speed or the remainder is not
 * known, or the wait is beyond 99 hours.
 */
export function formatEta(remainingBytes: number, bytesPerSecond: number, language: Language): string {
  if (!(remainingBytes > 0) || !(bytesPerSecond > 0) || !Number.isFinite(remainingBytes) || !Number.isFinite(bytesPerSecond)) {
    return '';
  }
  const total = Math.ceil(remainingBytes / bytesPerSecond);
  if (total > ETA_LIMIT_S) return '';
  if (total < 60) return translate(language, 'eta.seconds', { seconds: total });
  if (total < 600) return translate(language, 'eta.minutesSeconds', { minutes: Math.floor(total / 60), seconds: total % 60 });
  if (total < 3600) return translate(language, 'eta.minutes', { minutes: Math.ceil(total / 60) });
  const minutes = Math.ceil(total / 60);
  return translate(language, 'eta.hours', { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
}
