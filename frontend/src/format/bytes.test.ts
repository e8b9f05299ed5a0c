import { describe, expect, it } from 'vitest';
import { formatBytesLaunch, formatBytesSettings, formatBytesUpdate, formatSpeedLaunch } from './bytes';

describe('formatBytesSettings', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [150 * 1024, '150 KB'],
    [1024 * 1024, '1.0 MB'],
    [99.95 * 1024 * 1024, '100.0 MB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%s', (bytes, text) => expect(formatBytesSettings(bytes)).toBe(text));
});

describe('launch and update forms', () => {
  it.each([
    [Number.NaN, '', ''],
    [-1, '', ''],
    [0, '0 Б', '0 Б'],
    [512.6, '512.6 Б', '513 Б'],
    [1024, '1.00 КБ', '1.00 КБ'],
    [15 * 1024, '15.0 КБ', '15.0 КБ'],
    [250 * 1024 * 1024, '250 МБ', '250 МБ'],
    [3 * 1024 ** 3, '3.00 ГБ', '3.00 ГБ'],
    [2048 * 1024 ** 4, '2048 ТБ', '2048 ТБ'],
  ])('%s', (bytes, launch, update) => {
    expect(formatBytesLaunch(bytes)).toBe(launch);
    expect(formatBytesUpdate(bytes)).toBe(update);
  });

  it.each([
    [0, ''],
    [-3, ''],
    [2.5 * 1024 * 1024, '2.50 МБ/с'],
  ])('speed %s', (bps, text) => expect(formatSpeedLaunch(bps)).toBe(text));
});
