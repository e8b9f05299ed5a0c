import { describe, expect, it } from 'vitest';
import source from '../../../src/shell/bridge/bridge.js?raw';

// The bridge script the launcher injects into the page, run against a stand-in for WebKit's
// message handler with the limits the launcher fills in.
interface Page {
  posted: string[];
  bridge: { app: Record<string, (...args: unknown[]) => Promise<unknown>> };
  settle: (doc: string, id: number, ok: boolean, value: unknown) => void;
}

function loadPage(): Page {
  const posted: string[] = [];
  const win: Record<string, unknown> = {
    webkit: { messageHandlers: { tavrolin: { postMessage: (text: string) => posted.push(text) } } },
  };
  const script = source
    .replace('__TAVROLIN_OPERATIONS__', JSON.stringify(['Log']))
    .replace('__TAVROLIN_MAX_MESSAGE__', String(1000))
    .replace('__TAVROLIN_MAX_DEPTH__', String(8))
    .replace('__TAVROLIN_CONFIG__', '{}');
  new Function('window', script)(win);
  return {
    posted,
    bridge: win.tavrolin as Page['bridge'],
    settle: win.__tavrolinSettle as Page['settle'],
  };
}

const nested = (levels: number): unknown => (levels === 0 ? 1 : [nested(levels - 1)]);

describe('the page side of the bridge', () => {
  it.each([
    // The message adds two levels (the call object and its argument list) to the argument's own.
    { name: 'nested deeper than the launcher reads', arg: nested(7), message: 'Log: the call is nested too deeply' },
    { name: 'larger than the launcher reads', arg: 'x'.repeat(1000), message: 'Log: the call is too large' },
  ])('refuses a call $name before posting it', async ({ arg, message }) => {
    const page = loadPage();
    const before = page.posted.length;
    await expect(page.bridge.app.Log(arg)).rejects.toMatchObject({ message, kind: 'invalid_argument' });
    expect(page.posted.length).toBe(before);
  });

  it('posts a call at the limit, and brackets inside strings do not count as depth', async () => {
    const page = loadPage();
    const before = page.posted.length;
    const calls = [page.bridge.app.Log(nested(6)), page.bridge.app.Log('[[[[[[[[[[[[\\"[[[[')];
    expect(page.posted.length).toBe(before + 2);
    for (const text of page.posted.slice(before)) {
      const { doc, id } = JSON.parse(text) as { doc: string; id: number };
      page.settle(doc, id, true, 'ok');
    }
    await expect(Promise.all(calls)).resolves.toEqual(['ok', 'ok']);
  });
});
