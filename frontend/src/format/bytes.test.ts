import { describe, expect, it } from 'vitest';
import { formatBytes, formatSpeed } from './bytes';

// Every screen shows sizes the same way, in the units of the window's language.
describe('formatBytes', () => {
  it.each([
    [Number.NaN, '', ''],
    [-1, '', ''],
    [0, '0 Б', '0 B'],
    [512.6, '513 Б', '513 B'],
    [1023, '1023 Б', '1023 B'],
    [1024, '1.00 КБ', '1.00 KB'],
    [15 * 1024, '15.0 КБ', '15.0 KB'],
    [250 * 1024 * 1024, '250 МБ', '250 MB'],
    [99.995 * 1024 * 1024, '100 МБ', '100 MB'],
    [3 * 1024 ** 3, '3.00 ГБ', '3.00 GB'],
    [2048 * 1024 ** 4, '2048 ТБ', '2048 TB'],
  ])('%s', (bytes, ru, en) => {
    expect(formatBytes(bytes, 'ru')).toBe(ru);
    expect(formatBytes(bytes, 'en')).toBe(en);
  });

  it.each([
    [0, '', ''],
    [-3, '', ''],
    [2.5 * 1024 * 1024, '2.50 МБ/с', '2.50 MB/s'],
  ])('speed %s', (bps, ru, en) => {
    expect(formatSpeed(bps, 'ru')).toBe(ru);
    expect(formatSpeed(bps, 'en')).toBe(en);
  });
});
