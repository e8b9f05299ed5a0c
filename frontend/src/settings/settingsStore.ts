import type { Api } from '../bridge/api';
import type { LauncherSettings } from '../bridge/types';
import { defaultSettings, normaliseSettings } from './normalise';

export interface SettingsSnapshot {
  settings: LauncherSettings;
  loading: boolean;
}

export interface SettingsLogger {
  warn(message: string, err: unknown): void;
}

/**
 * The launcher settings as the page shows them. Saves are optimistic: the new value shows at once,
 * the saves reach the launcher one at a time in order, and only the latest save decides what stays
 * on screen (its answer, or on failure the last confirmed settings).
 */
export class SettingsStore {
  private snapshot: SettingsSnapshot = { settings: defaultSettings, loading: true };
  private confirmed: LauncherSettings = defaultSettings;
  private pending = 0;
  private sequence = 0;
  private chain: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<() => void>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly api: Api,
    private readonly logger: SettingsLogger = { warn: (m, e) => console.warn(m, e) },
  ) {}

  start(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.api.on('launcher:settings-changed', (payload) => {
      this.confirmed = normaliseSettings(payload);
      if (this.pending === 0) this.set({ settings: this.confirmed });
    });
    this.api.call('GetLauncherSettings').then(
      (answer) => {
        this.confirmed = normaliseSettings(answer);
        // a save started before the first answer keeps what the user chose
        if (this.pending === 0) this.set({ settings: this.confirmed, loading: false });
        else this.set({ loading: false });
      },
      (err: unknown) => {
        this.logger.warn('load launcher settings failed', err);
        this.set({ loading: false });
      },
    );
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  getSnapshot = (): SettingsSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  save(next: LauncherSettings): Promise<LauncherSettings> {
    return this.enqueue(normaliseSettings(next), () => this.api.call('SaveLauncherSettings', normaliseSettings(next)));
  }

  update(patch: Partial<LauncherSettings>): Promise<LauncherSettings> {
    return this.save({ ...this.snapshot.settings, ...patch });
  }

  reset(): Promise<LauncherSettings> {
    return this.enqueue(defaultSettings, () => this.api.call('ResetLauncherSettings'));
  }

  private enqueue(shown: LauncherSettings, request: () => Promise<LauncherSettings>): Promise<LauncherSettings> {
    this.set({ settings: shown });
    const mine = ++this.sequence;
    this.pending++;
    const run = this.chain.then(request);
    this.chain = run.catch(() => undefined);
    return run.then(
      (answer) => {
        this.pending = Math.max(0, this.pending - 1);
        const saved = normaliseSettings(answer);
        this.confirmed = saved;
        if (mine === this.sequence) this.set({ settings: saved });
        return saved;
      },
      (err: unknown) => {
        this.pending = Math.max(0, this.pending - 1);
        if (mine === this.sequence) this.set({ settings: this.confirmed });
        throw err;
      },
    );
  }

  private set(patch: Partial<SettingsSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
