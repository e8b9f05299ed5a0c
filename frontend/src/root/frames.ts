/** Longest wait for one animation frame (a busy or covered window may get none). */
export const FRAME_FALLBACK_MS = 50;

export function nextFrames(count: number): Promise<void> {
  // A hidden page gets no frames and paints what it holds when it is shown: nothing to wait for.
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return Promise.resolve();
  return new Promise((resolve) => {
    const step = (left: number) => {
      if (left <= 0) {
        resolve();
        return;
      }
      let done = false;
      const next = () => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        step(left - 1);
      };
      const timer = setTimeout(next, FRAME_FALLBACK_MS);
      requestAnimationFrame(next);
    };
    step(count);
  });
}
