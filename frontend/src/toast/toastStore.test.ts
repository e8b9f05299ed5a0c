import { describe, expect, it } from 'vitest';
import { ToastStore } from './toastStore';

describe('ToastStore', () => {
  it('keeps only the newest four toasts', () => {
    const store = new ToastStore(() => 1700000000000);
    const ids = ['one', 'two', 'three', 'four', 'five'].map((m) => store.show('info', m));
    expect(store.getSnapshot().map((t) => t.message)).toEqual(['two', 'three', 'four', 'five']);
    expect(ids[0]).toBe('toast-1700000000000-1');
    expect(new Set(ids).size).toBe(5);
  });

  it('defaults the duration to three seconds and closes by id', () => {
    const store = new ToastStore();
    const a = store.show('error', 'broken');
    store.show('success', 'sticky', 0);
    expect(store.getSnapshot().map((t) => [t.type, t.duration])).toEqual([
      ['error', 3000],
      ['success', 0],
    ]);
    store.close(a);
    expect(store.getSnapshot().map((t) => t.message)).toEqual(['sticky']);
  });
});
