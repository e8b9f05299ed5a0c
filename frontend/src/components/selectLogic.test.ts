import { describe, expect, it } from 'vitest';
import { edgeOption, placeList, placeTooltip, stepOption } from './selectLogic';

const opts = [
  { value: 'a', label: 'A', disabled: true },
  { value: 'b', label: 'B' },
  { value: 'c', label: 'C', disabled: true },
  { value: 'd', label: 'D' },
];

describe('stepOption', () => {
  it.each([
    [1, 1, 3],
    [3, 1, 1],
    [1, -1, 3],
    [-1, 1, 1],
    [-1, -1, 3],
  ] as const)('from %s by %s gives %s, skipping disabled options and wrapping', (from, dir, to) => {
    expect(stepOption(opts, from, dir)).toBe(to);
  });

  it('finds the enabled ends and gives -1 when all are disabled', () => {
    expect(edgeOption(opts, 'first')).toBe(1);
    expect(edgeOption(opts, 'last')).toBe(3);
    expect(stepOption([{ value: 'x', label: 'X', disabled: true }], 0, 1)).toBe(-1);
  });
});

describe('placeList', () => {
  const view = { width: 1010, height: 650 };
  it('opens below with a 6 px gap when there is room', () => {
    const p = placeList({ top: 100, bottom: 136, left: 20, width: 200 }, 3, view);
    expect(p).toMatchObject({ above: false, top: 142, maxHeight: 280 });
  });

  it('opens above when the room below is short and above is larger', () => {
    const p = placeList({ top: 560, bottom: 596, left: 20, width: 200 }, 5, view);
    // list height min(5*42+10, 280) = 220; room below 650-596-14 = 40
    expect(p.above).toBe(true);
    expect(p.top).toBe(560 - 6 - 220);
  });

  it('keeps at least 96 px of height and stays 8 px inside horizontally', () => {
    const p = placeList({ top: 40, bottom: 76, left: 900, width: 200 }, 10, { width: 1010, height: 120 });
    expect(p.maxHeight).toBe(96);
    expect(p.left).toBe(1010 - 8 - 200);
  });
});

describe('placeTooltip', () => {
  it('sits 9 px from the marker, centred, clamped 8 px inside the window', () => {
    const view = { width: 400, height: 300 };
    expect(placeTooltip({ top: 100, left: 190, width: 20, height: 20 }, { width: 100, height: 40 }, 'top', view)).toEqual({ top: 51, left: 150 });
    expect(placeTooltip({ top: 100, left: 2, width: 20, height: 20 }, { width: 100, height: 40 }, 'bottom', view)).toEqual({ top: 129, left: 8 });
    expect(placeTooltip({ top: 100, left: 370, width: 20, height: 20 }, { width: 100, height: 40 }, 'right', view)).toEqual({ top: 90, left: 292 });
  });
});
