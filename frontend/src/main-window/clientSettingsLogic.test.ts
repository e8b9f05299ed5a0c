import { describe, expect, it } from 'vitest';
import { commitMemory, mergeClientSettings, mergeLimits, repairProgressFor, sliderFill, typeMemory } from './clientSettingsLogic';

const limits = mergeLimits({ recommendedMemoryMb: 4096, minimumMemoryMb: 2048, maximumMemoryMb: 12288, sliderStepMb: 256 });

describe('memory field', () => {
  it.each([
    // typed text, current value → field text, value
    ['8192', 4096, '8192', 8192],
    ['8a1b9c2', 4096, '8192', 8192],
    ['99999', 4096, '99999', 12288],
    ['512', 4096, '512', 2048],
    ['', 4096, '', 4096],
  ])('typing %j', (text, current, fieldText, value) => {
    expect(typeMemory(text, current, limits)).toEqual({ text: fieldText, value });
  });

  it.each([
    // typed text, current value → value, field text, above maximum
    ['99999', 4096, 12288, '12288', true],
    ['12288', 4096, 12288, '12288', false],
    ['1000', 4096, 2048, '2048', false],
    ['', 6144, 6144, '6144', false],
    ['abc', 6144, 6144, '6144', false],
    ['', Number.NaN, 4096, '4096', false],
  ])('committing %j', (text, current, value, fieldText, above) => {
    expect(commitMemory(text, current, limits)).toEqual({ value, text: fieldText, aboveMaximum: above });
  });

  it.each([
    [2048, 0],
    [12288, 100],
    [7168, 50],
    [99999, 100],
  ])('slider fill at %i is %i %%', (value, fill) => {
    expect(sliderFill(value, limits)).toBe(fill);
  });

  it('fills nothing for an empty range and keeps defaults for missing or ill-typed answer fields', () => {
    const empty = mergeLimits({});
    expect(empty).toEqual({ totalMemoryMb: 0, recommendedMemoryMb: 2048, minimumMemoryMb: 2048, maximumMemoryMb: 2048, sliderStepMb: 256 });
    expect(sliderFill(4096, empty)).toBe(0);
    expect(mergeClientSettings({ serverCode: 'other', memoryMb: '6', fullscreen: true }, 'classic')).toEqual({
      serverCode: 'classic', memoryMb: 2048, fullscreen: true, autoConnect: true,
    });
  });
});

describe('repair progress', () => {
  const event = (serverCode: unknown, progress: unknown = 40) => ({
    serverCode, progress, downloadedBytes: 10, totalBytes: 20, currentFile: 'a', fileIndex: 1, fileTotal: 2, speedBps: 5,
  });
  it.each([
    [event('classic'), 40],
    [event('CLASSIC'), 40],
    [event('classic', 140), 100],
    [event('classic', -3), 0],
    [event('techno'), null],
    [event(undefined), null],
    [null, null],
  ])('%#', (payload, progress) => {
    expect(repairProgressFor(payload, 'classic')?.progress ?? null).toBe(progress);
  });
});
