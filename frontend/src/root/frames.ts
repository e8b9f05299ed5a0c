/** Longest wait for one animation frame: a hidden window (the launcher starts hidden) gets none. */
export const FRAME_FALLBACK_MS = 50;

export function nextFrames(count: number): Promise<void> {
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
