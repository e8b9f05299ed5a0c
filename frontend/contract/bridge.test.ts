import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { eventNames, operationNames } from '../src/bridge/names';
import { MockLauncher } from '../src/mock/mockLauncher';

// Operations the typed bridge declares whose launcher side is still being built. Each entry goes
// away when its operation is bound; the test fails for an entry the launcher already binds, so
// this list can only shrink.
const notYetBound = new Set<string>([]);

const root = fileURLToPath(new URL('../..', import.meta.url));
const executable = process.env.TAVROLIN_EXECUTABLE || `${root}build/dev/src/Tavrolin`;

interface Listed {
  operations: string[];
  events: string[];
}

function listBindings(): Listed {
  if (!existsSync(executable)) {
    throw new Error(`${executable} is missing: build the launcher or set TAVROLIN_EXECUTABLE`);
  }
  const out = execFileSync(executable, ['--list-bindings'], { encoding: 'utf8', timeout: 20_000 });
  return JSON.parse(out) as Listed;
}

describe('typed bridge against the built launcher', () => {
  const listed = listBindings();
  const bound = new Set(listed.operations);

  it('binds every declared operation, apart from the listed ones still being built', () => {
    const pending = operationNames.filter((op) => notYetBound.has(op));
    if (pending.length > 0) console.info(`declared but not yet bound: ${pending.join(', ')}`);
    expect(operationNames.filter((op) => !bound.has(op) && !notYetBound.has(op))).toEqual([]);
    // an entry that is bound by now must leave the list
    expect([...notYetBound].filter((op) => bound.has(op))).toEqual([]);
    // and the list names nothing the bridge does not declare
    expect([...notYetBound].filter((op) => !operationNames.includes(op as never))).toEqual([]);
  });

  it('sends every declared event and no event the bridge does not declare', () => {
    expect([...eventNames].sort()).toEqual([...listed.events].sort());
  });

  it('has a mock launcher that refuses names the launcher does not have', async () => {
    const mock = new MockLauncher();
    const app = mock.bridge.app as Record<string, unknown>;
    expect(app.NoSuchOperation).toBeUndefined();
    for (const op of operationNames) expect(typeof app[op]).toBe('function');
    expect(() => mock.emit('launch:nonsense')).toThrow();
  });
});
