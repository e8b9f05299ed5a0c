import { describe, expect, it } from 'vitest';
import { chooseToastPlace, toastRect } from './placement';
import type { Rect } from './placement';

const view = { width: 900, height: 600 };
const stack = { width: 300, height: 60 };
const rect = (left: number, top: number, width: number, height: number): Rect => ({ left, top, right: left + width, bottom: top + height });
const bottom = 600 - 14 - 60;

describe('toast placement', () => {
  it.each([
    { name: 'nothing in the way', controls: [], place: { side: 'right', top: bottom } },
    // just above the play button
    { name: 'the play button in the corner', controls: [rect(700, 540, 180, 44)], place: { side: 'right', top: 478 } },
    {
      name: 'a dialog whose buttons fill the right side from top to bottom',
      controls: [rect(650, 550, 120, 36), rect(770, 0, 130, 34), ...Array.from({ length: 12 }, (_, i) => rect(600, 40 + i * 42, 300, 30))],
      place: { side: 'left', top: bottom },
    },
    {
      name: 'controls along both sides',
      controls: [...Array.from({ length: 14 }, (_, i) => rect(0, 40 + i * 40, 280, 30)), ...Array.from({ length: 14 }, (_, i) => rect(620, 40 + i * 40, 280, 30))],
      place: { side: 'centre', top: bottom },
    },
  ] as const)('$name', ({ controls, place }) => {
    expect(chooseToastPlace(view, stack, controls)).toEqual(place);
  });

  it('covers the least when nowhere is free, and never the title bar or outside the window', () => {
    const everywhere = [rect(0, 0, 900, 600)];
    const place = chooseToastPlace(view, stack, everywhere);
    expect(place).toEqual({ side: 'right', top: bottom });
    for (const side of ['left', 'right', 'centre'] as const) {
      for (const top of [42, bottom]) {
        const r = toastRect({ side, top }, view, stack);
        expect(r.left).toBeGreaterThanOrEqual(0);
        expect(r.right).toBeLessThanOrEqual(view.width);
        expect(r.bottom).toBeLessThanOrEqual(view.height);
      }
    }
  });
});
