import { afterEach, describe, expect, it, vi } from 'vitest';
import { FRAME_FALLBACK_MS, nextFrames } from './frames';

describe('nextFrames', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('resolves after the given number of animation frames', async () => {
    vi.useFakeTimers();
    const pending: Array<() => void> = [];
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => pending.push(cb));
    let done = false;
    void nextFrames(2).then(() => (done = true));
    pending.shift()?.();
    await Promise.resolve();
    expect(done).toBe(false);
    pending.shift()?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  it('does not wait while the page is hidden: it paints what it holds once shown', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.stubGlobal('document', { visibilityState: 'hidden' });
    let done = false;
    void nextFrames(2).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  it('still resolves when no frame ever comes', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', () => 0);
    let done = false;
    void nextFrames(2).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(FRAME_FALLBACK_MS);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(FRAME_FALLBACK_MS);
    expect(done).toBe(true);
  });
});
