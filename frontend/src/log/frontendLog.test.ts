import { describe, expect, it, vi } from 'vitest';
import type { FrontendLogEntry } from '../bridge/types';
import { installFrontendLogging, LogForwarder, renderValue, toEntry } from './frontendLog';

function forwarder() {
  let now = 10_000;
  const sent: FrontendLogEntry[] = [];
  const f = new LogForwarder(
    (e) => {
      sent.push(e);
      return Promise.resolve(null);
    },
    () => now,
  );
  return { f, sent, advance: (ms: number) => (now += ms) };
}

describe('LogForwarder', () => {
  it('drops a record equal to one sent less than two seconds ago', () => {
    const { f, sent, advance } = forwarder();
    const record = { level: 'error' as const, component: 'console', message: 'boom', stack: 'at x' };
    f.forward(record);
    advance(1999);
    f.forward(record);
    f.forward({ ...record, stack: 'at y' });
    expect(sent).toHaveLength(2);
    advance(1);
    f.forward(record);
    expect(sent).toHaveLength(3);
  });

  it('drops records raised while it is sending', () => {
    const sent: string[] = [];
    const f: LogForwarder = new LogForwarder((e) => {
      sent.push(e.message);
      f.forward({ level: 'error', component: 'console', message: 'raised by the bridge' });
      return Promise.resolve(null);
    });
    f.forward({ level: 'warn', component: 'console', message: 'first' });
    expect(sent).toEqual(['first']);
  });

  it('ignores a failing or throwing LogFrontend', async () => {
    const f = new LogForwarder(() => Promise.reject(new Error('bridge gone')));
    expect(() => f.forward({ level: 'info', component: 'x', message: 'a' })).not.toThrow();
    const g = new LogForwarder(() => {
      throw new Error('sync');
    });
    expect(() => g.forward({ level: 'info', component: 'x', message: 'b' })).not.toThrow();
    await Promise.resolve();
  });
});

describe('toEntry', () => {
  it('cuts long texts and renders only a plain context', () => {
    const entry = toEntry({
      level: 'error',
      component: 'window',
      message: 'm'.repeat(9000),
      stack: 's'.repeat(17000),
      context: { line: 12, file: 'f'.repeat(2500), nested: { a: 1 } },
    });
    expect(entry.message).toHaveLength(8001);
    expect(entry.message.endsWith('…')).toBe(true);
    expect(entry.stack).toHaveLength(16001);
    expect(entry.context).toEqual({ line: '12', file: `${'f'.repeat(2000)}…`, nested: '{"a":1}' });
    expect(toEntry({ level: 'info', component: 'c', message: 'm', context: new Date(0) }).context).toBeUndefined();
  });

  it.each([
    [new TypeError('bad value'), 'TypeError: bad value'],
    ['plain', 'plain'],
    [undefined, 'undefined'],
    [null, 'null'],
    [{ a: [1, 2] }, '{"a":[1,2]}'],
    [42, '42'],
  ])('renders %s', (value, text) => {
    expect(renderValue(value)).toBe(text);
  });
});

describe('installFrontendLogging', () => {
  it('forwards console errors once per duplicate window and announces itself', () => {
    const sent: FrontendLogEntry[] = [];
    const printed: unknown[][] = [];
    const con = { error: (...a: unknown[]) => printed.push(a), warn: (...a: unknown[]) => printed.push(a) };
    const listeners: Record<string, (e: unknown) => void> = {};
    const addEventListener = vi.fn((name: string, cb: (e: unknown) => void) => {
      listeners[name] = cb;
    });
    installFrontendLogging(
      new LogForwarder((e) => {
        sent.push(e);
        return Promise.resolve(null);
      }),
      { console: con, addEventListener: addEventListener as unknown as Window['addEventListener'] },
    );
    const err = new Error('exploded');
    con.error('launch failed:', err, 3);
    con.error('launch failed:', err, 3);
    listeners.unhandledrejection?.({ reason: 'plain reason' });
    listeners.error?.({ message: '', error: undefined, filename: 'app.js', lineno: 3, colno: 9 });

    expect(printed).toHaveLength(2);
    expect(sent.map((e) => [e.level, e.component, e.message])).toEqual([
      ['info', 'bootstrap', 'Frontend logging initialized'],
      ['error', 'console', 'launch failed: Error: exploded 3'],
      ['error', 'promise', 'plain reason'],
      ['error', 'window', 'Unhandled frontend error'],
    ]);
    expect(sent[1]?.stack).toBe(err.stack);
    expect(sent[3]?.context).toEqual({ filename: 'app.js', line: '3', column: '9' });
  });
});
