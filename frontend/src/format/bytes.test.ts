import { describe, expect, it } from 'vitest';
import { formatBytes, formatEta, formatSpeed } from './bytes';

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

// The time a download has left, wherever both its speed and the bytes still to come are known.
describe('formatEta', () => {
  const MB = 1024 * 1024;
  it.each([
    ['no speed', 10 * MB, 0, '', ''],
    ['nothing left', 0, MB, '', ''],
    ['a negative remainder', -5, MB, '', ''],
    ['an endless wait', 10 * MB, Number.POSITIVE_INFINITY, '', ''],
    ['not a number', Number.NaN, MB, '', ''],
    ['under a second, rounded up', 100, MB, 'осталось 1 с', '1 s left'],
    ['seconds', 45 * MB, MB, 'осталось 45 с', '45 s left'],
    ['minutes and seconds', 150 * MB, MB, 'осталось 2 мин 30 с', '2 min 30 s left'],
    ['minutes alone from ten on', 25 * 60 * MB + 7 * MB, MB, 'осталось 26 мин', '26 min left'],
    ['hours and minutes', 3 * 3600 * MB + 61 * 60 * MB, MB, 'осталось 4 ч 1 мин', '4 h 1 min left'],
    ['too long to be worth a number', 200 * 3600 * MB, MB, '', ''],
  ])('%s', (_name, remaining, speed, ru, en) => {
    expect(formatEta(remaining, speed, 'ru')).toBe(ru);
    expect(formatEta(remaining, speed, 'en')).toBe(en);
  });
});
