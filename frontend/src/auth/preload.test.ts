import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { preloadImages } from './preload';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('preloadImages', () => {
  it('goes on after the time limit when a picture host never answers, and at once when all are done', async () => {
    let done = false;
    void preloadImages(['a', 'stalled'], 4000, (url) => (url === 'stalled' ? new Promise<void>(() => undefined) : Promise.resolve())).then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(3999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);

    let quick = false;
    void preloadImages(['a', 'b'], 4000, (url) => (url === 'b' ? Promise.reject(new Error('404')) : Promise.resolve())).then(() => {
      quick = true;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(quick).toBe(true);
  });
});
