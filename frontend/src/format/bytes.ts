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
