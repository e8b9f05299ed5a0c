export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  /** Milliseconds; 0 or less keeps the toast until it is closed. */
  duration: number;
}

export const TOAST_LIMIT = 4;
export const TOAST_DEFAULT_DURATION = 3000;
export const TOAST_HIDE_MS = 260;

/** The page-wide list of toasts; only the newest few stay. */
export class ToastStore {
  private toasts: Toast[] = [];
  private counter = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly now: () => number = Date.now) {}

  show(type: ToastType, message: string, duration = TOAST_DEFAULT_DURATION): string {
    const id = `toast-${this.now()}-${++this.counter}`;
    this.toasts = [...this.toasts, { id, message, type, duration }].slice(-TOAST_LIMIT);
    this.notify();
    return id;
  }

  close(id: string): void {
    const next = this.toasts.filter((t) => t.id !== id);
    if (next.length === this.toasts.length) return;
    this.toasts = next;
    this.notify();
  }

  getSnapshot = (): Toast[] => this.toasts;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}

export const toastStore = new ToastStore();

export const toast = {
  success: (message: string, duration?: number) => toastStore.show('success', message, duration),
  error: (message: string, duration?: number) => toastStore.show('error', message, duration),
  warning: (message: string, duration?: number) => toastStore.show('warning', message, duration),
  info: (message: string, duration?: number) => toastStore.show('info', message, duration),
  close: (id: string) => toastStore.close(id),
};
