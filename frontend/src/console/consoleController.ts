import type { Api } from '../bridge/api';
import type { ConsoleBatch } from '../bridge/types';
import { applyBatch, emptyConsole, fromRing } from './consoleLogic';
import type { ConsoleState } from './consoleLogic';

export interface ConsoleView {
  console: ConsoleState;
  /** The ring has not come yet. */
  loading: boolean;
  /** The ring could not be fetched. */
  failed: boolean;
}

export interface ConsoleEnvironment {
  api: Api;
  log(message: string, err?: unknown): void;
}

/**
 * The open console: the launcher's ring fetched once when it opens, then the batches as they come.
 * Batches that arrive before the ring wait for it, so that no line is lost or shown twice.
 */
export class ConsoleController {
  private view: ConsoleView = { console: emptyConsole, loading: true, failed: false };
  private readonly listeners = new Set<() => void>();
  private unsubscribers: Array<() => void> = [];
  private waiting: ConsoleBatch[] | null = null;
  private generation = 0;

  constructor(private readonly env: ConsoleEnvironment) {}

  getSnapshot = (): ConsoleView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  open(): void {
    this.close();
    const { api } = this.env;
    this.unsubscribers.push(
      api.on('minecraft:console', (batch) => {
        if (this.waiting) this.waiting.push(batch);
        else this.set({ console: applyBatch(this.view.console, batch) });
      }),
      // the ring says how the game ended
      api.on('minecraft:exited', () => void this.load()),
    );
    void this.load();
  }

  close(): void {
    for (const u of this.unsubscribers.splice(0)) u();
    this.generation++;
    this.waiting = null;
  }

  private async load(): Promise<void> {
    const generation = ++this.generation;
    this.waiting = [];
    try {
      const ring = await this.env.api.call('GetMinecraftConsole');
      if (generation !== this.generation) return;
      let state = fromRing(ring);
      for (const b of this.waiting ?? []) state = applyBatch(state, b);
      this.waiting = null;
      this.set({ console: state, loading: false, failed: false });
    } catch (err) {
      if (generation !== this.generation) return;
      this.env.log('load the game console failed', err);
      let state = this.view.console;
      for (const b of this.waiting ?? []) state = applyBatch(state, b);
      this.waiting = null;
      this.set({ console: state, loading: false, failed: true });
    }
  }

  private set(patch: Partial<ConsoleView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
