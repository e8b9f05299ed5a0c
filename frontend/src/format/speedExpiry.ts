/** A download reports progress several times a second while bytes arrive: a speed this old is gone. */
export const SPEED_STALE_MS = 3000;

export interface Timers {
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

/** Ends a shown download speed that no progress report has confirmed for SPEED_STALE_MS (a stall, a pause). */
export class SpeedExpiry {
  private timer: unknown = null;

  constructor(private readonly timers: Timers) {}

  /** A report came: `expire` runs once SPEED_STALE_MS pass without another; without it, nothing is left to end. */
  renew(expire?: () => void): void {
    this.stop();
    if (!expire) return;
    this.timer = this.timers.setTimer(() => {
      this.timer = null;
      expire();
    }, SPEED_STALE_MS);
  }

  stop(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
  }
}
