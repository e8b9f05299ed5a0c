import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { checkRecorded } from './payloads';
import type { Recorded } from './payloads';

// Payloads against the front end's types. The fixture is an excerpt of a real run (one of each
// event and some results, as the launcher sent them); TAVROLIN_PAYLOADS names a whole recording,
// which the real-window walks (tests/webkit) write and then check here.

const fixture = (): Recorded => JSON.parse(readFileSync(new URL('./fixtures/recorded.json', import.meta.url), 'utf8')) as Recorded;

type Edit = (r: Recorded) => void;
const event = (r: Recorded, name: string) => r.events.find((e) => e.name === name)!.payload as Record<string, unknown>;
const result = (r: Recorded, op: string, ok = true) => r.results.find((x) => x.op === op && x.ok === ok)!;
const rename = (o: Record<string, unknown>, from: string, to: string) => {
  o[to] = o[from];
  delete o[from];
};

describe('payloads against the front end\'s types', () => {
  it('accepts what the launcher sent in a real run', () => {
    const recorded = fixture();
    expect(new Set(recorded.events.map((e) => e.name)).size).toBeGreaterThan(5);
    expect(checkRecorded(recorded)).toEqual([]);
  });

  const broken: [string, Edit, RegExp][] = [
    ['a required field renamed', (r) => rename(event(r, 'launch:stage'), 'stage', 'stageName'), /"launch:stage"\.stage: missing/],
    ['an optional field renamed', (r) => rename(event(r, 'launch:progress'), 'speed_bps', 'speedBps'), /"launch:progress"\.speedBps: not declared/],
    ['a number sent as text', (r) => void (event(r, 'launch:progress').progress = '76'), /"launch:progress"\.progress: string "76" is not number$/m],
    ['a field of an intersection renamed', (r) => rename(event(r, 'minecraft:exited'), 'exitCode', 'exit_code'), /"minecraft:exited"\.exit_code: not declared/],
    ['a value outside a union of words', (r) => void ((event(r, 'minecraft:console').lines as { stream: string }[])[0]!.stream = 'stdout'), /lines\[0\]\.stream/],
    ['an array element of the wrong type', (r) => void ((result(r, 'GetServers').value as { online: unknown }[])[1]!.online = null), /GetServers\[1\]\.online: expected number, is null/],
    ['a nested object turned into text', (r) => void ((result(r, 'AuthMe').value as Record<string, unknown>).minecraft_textures = 'none'), /AuthMe\.minecraft_textures/],
    ['a result that is not an object', (r) => void (result(r, 'GetClientSettings').value = [8192]), /GetClientSettings: expected ClientSettings, is array/],
    ['a failure without its kind', (r) => void delete (result(r, 'AuthLogin', false).value as Record<string, unknown>).kind, /failure \d+ AuthLogin\.kind: missing/],
    ['a failure with an unknown kind', (r) => void ((result(r, 'AuthLogin', false).value as Record<string, unknown>).kind = 'oops'), /AuthLogin\.kind: string "oops" is not ErrorKind/],
    ['an event the page does not declare', (r) => r.events.push({ name: 'launch:nonsense', payload: null }), /"launch:nonsense": not an event the page declares/],
    ['a payload for an event that has none', (r) => void (r.events.find((e) => e.name === 'launch:done')!.payload = { done: true }), /"launch:done"/],
  ];
  it.each(broken)('reports %s', (_, edit, fault) => {
    const recorded = fixture();
    edit(recorded);
    const faults = checkRecorded(recorded);
    expect(faults.length, faults.join('\n')).toBeGreaterThan(0);
    expect(faults.join('\n')).toMatch(fault);
  });

  const recording = process.env.TAVROLIN_PAYLOADS;
  it.skipIf(!recording)('accepts every payload recorded in the real window (TAVROLIN_PAYLOADS)', () => {
    const recorded = JSON.parse(readFileSync(recording!, 'utf8')) as Recorded;
    // a walk that recorded next to nothing proves nothing
    expect(recorded.events.length).toBeGreaterThan(10);
    expect(recorded.results.length).toBeGreaterThan(10);
    expect(checkRecorded(recorded)).toEqual([]);
  });
});
