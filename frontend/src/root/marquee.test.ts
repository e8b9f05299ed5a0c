import { describe, expect, it } from 'vitest';
import { marqueeFor } from './marquee';

describe('marqueeFor', () => {
  it.each([
    [200, 200, null],
    [201, 200, null],
    [202, 200, { distance: 2, seconds: 4.8 }],
    [260, 200, { distance: 60, seconds: 6.7 }],
    [600, 200, { distance: 400, seconds: 9 }],
  ])('%s in %s', (content, box, expected) => {
    const m = marqueeFor(content, box);
    if (expected === null) expect(m).toBeNull();
    else expect(m).toEqual({ distance: expected.distance, seconds: expect.closeTo(expected.seconds, 5) });
  });
});
