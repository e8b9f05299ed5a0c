import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import type { ConsoleBatch, MinecraftConsole } from '../bridge/types';
import { MockLauncher } from '../mock/mockLauncher';
import { ConsoleController } from './consoleController';
import { applyBatch, atEnd, copyText, emptyConsole, fromRing, lineLevel, MAX_SHOWN_LINES, searchLines } from './consoleLogic';
import type { ConsoleLevel } from './consoleLogic';

describe('the level of a line', () => {
  it.each([
    ['[12:00:01] [Render thread/INFO]: Setting user: player', 'out', 'plain', 'info'],
    ['[12:00:01] [Render thread/WARN]: Missing sound for event', 'out', 'plain', 'warn'],
    ['[12:00:01] [main/ERROR]: Failed to load mod', 'out', 'plain', 'error'],
    ['[12:00:01] [main/FATAL]: Unreported exception thrown!', 'out', 'plain', 'fatal'],
    ['[12:00:01 WARN]: Can\'t keep up!', 'out', 'plain', 'warn'],
    ['[12:00:01] [main/DEBUG] [net.minecraftforge/]: Loading', 'out', 'plain', 'debug'],
    ['2025-03-14 12:00:01 SEVERE Something broke', 'out', 'plain', 'error'],
    // a level word in the message is not the line's level
    ['[12:00:01] [Render thread/INFO]: Chat: the ERROR room is open', 'out', 'plain', 'info'],
    ['\tat net.minecraft.client.Minecraft.run(Minecraft.java:812)', 'out', 'error', 'error'],
    ['Caused by: java.lang.IllegalStateException: x', 'err', 'fatal', 'fatal'],
    ['\tat x.y(Z.java:1)', 'out', 'plain', 'plain'],
    ['Exception in thread "main" java.lang.NoClassDefFoundError: a/B', 'out', 'plain', 'error'],
    ['OpenJDK 64-Bit Server VM warning: Options -Xverify:none are deprecated', 'err', 'plain', 'warn'],
    ['Error: Could not find or load main class Main', 'err', 'plain', 'error'],
    ['devnet game running pid=42', 'out', 'plain', 'plain'],
  ] as const)('%s', (text, stream, previous, level) => {
    expect(lineLevel(text, stream, previous as ConsoleLevel)).toBe(level);
  });
});

const ring = (lines: string[], firstSeq = 0, gameId = 'game-1'): MinecraftConsole => ({
  gameId,
  serverCode: 'main',
  firstSeq,
  lines: lines.map((text) => ({ text, stream: 'out' })),
  running: true,
  logName: 'launch-1.log',
});
const batch = (firstSeq: number, lines: string[], gameId = 'game-1', skipped = 0): ConsoleBatch => ({
  gameId,
  serverCode: 'main',
  firstSeq,
  lines: lines.map((text) => ({ text, stream: 'out' })),
  skipped,
});
const texts = (s: { lines: Array<{ text: string; skipped: number }> }) => s.lines.map((l) => (l.skipped ? `<${l.skipped} skipped>` : l.text));

describe('lines as batches arrive', () => {
  it('joins a batch that overlaps the ring, marks a gap, and starts anew for another game', () => {
    let s = fromRing(ring(['a', 'b', 'c'], 10));
    expect(s).toMatchObject({ gameId: 'game-1', serverCode: 'main', running: true, logName: 'launch-1.log', nextSeq: 13 });
    s = applyBatch(s, batch(12, ['c', 'd']));  // "c" was in the ring already
    expect(texts(s)).toEqual(['a', 'b', 'c', 'd']);
    s = applyBatch(s, batch(20, ['k'], 'game-1', 6));
    expect(texts(s)).toEqual(['a', 'b', 'c', 'd', '<6 skipped>', 'k']);
    expect(s.nextSeq).toBe(21);
    expect(applyBatch(s, batch(15, ['old']))).toBe(s);  // nothing new
    s = applyBatch(s, batch(3, ['first of the next game'], 'game-2'));
    expect(texts(s)).toEqual(['first of the next game']);
    expect(s).toMatchObject({ gameId: 'game-2', nextSeq: 4, running: true });
  });

  it('keeps the newest lines only, and a continuation takes the level across batches', () => {
    const many = Array.from({ length: MAX_SHOWN_LINES + 5 }, (_, i) => `line ${i}`);
    let s = applyBatch(fromRing(ring([])), batch(0, many));
    expect(s.lines).toHaveLength(MAX_SHOWN_LINES);
    expect(s.lines[0]?.text).toBe('line 5');
    s = applyBatch(s, batch(s.nextSeq, ['[x/ERROR]: boom']));
    s = applyBatch(s, batch(s.nextSeq, ['\tat a.b(C.java:1)']));
    expect(s.lines.at(-1)?.level).toBe('error');
  });

  it('survives what a buggy launcher could send', () => {
    expect(fromRing(null)).toBe(emptyConsole);
    expect(applyBatch(emptyConsole, { gameId: 7 } as never)).toBe(emptyConsole);
    const s = fromRing({ ...ring(['x']), lines: [{ text: 5 }, null] } as never);
    expect(texts(s)).toEqual(['', '']);
  });
});

describe('search and copy', () => {
  const s = applyBatch(fromRing(ring(['[main/INFO]: Loading', '[main/WARN]: Missing sound'])), batch(5, ['loaded'], 'game-1', 3));
  it('finds lines without regard to case and copies the lines without the marks', () => {
    expect(texts({ lines: searchLines(s.lines, ' LOAD ') })).toEqual(['[main/INFO]: Loading', 'loaded']);
    expect(searchLines(s.lines, '')).toBe(s.lines);
    expect(copyText(s.lines)).toBe('[main/INFO]: Loading\n[main/WARN]: Missing sound\nloaded');
  });
  it('follows the end only within a few pixels of it', () => {
    expect(atEnd({ scrollTop: 976, scrollHeight: 1500, clientHeight: 500 })).toBe(true);
    expect(atEnd({ scrollTop: 900, scrollHeight: 1500, clientHeight: 500 })).toBe(false);
  });
});

describe('the open console', () => {
  it('applies the batches that came while the ring was fetched, once each', async () => {
    const mock = new MockLauncher();
    let answer: (r: MinecraftConsole) => void = () => undefined;
    mock.setDefault('GetMinecraftConsole', () => new Promise<MinecraftConsole>((r) => (answer = r)));
    const c = new ConsoleController({ api: createApi(() => mock.bridge), log: () => undefined });
    c.open();
    mock.emit('minecraft:console', batch(2, ['c', 'd']));
    expect(c.getSnapshot().loading).toBe(true);
    answer(ring(['a', 'b', 'c']));
    await new Promise((r) => setTimeout(r, 0));
    expect(texts(c.getSnapshot().console)).toEqual(['a', 'b', 'c', 'd']);
    mock.emit('minecraft:console', batch(4, ['e']));
    expect(texts(c.getSnapshot().console)).toEqual(['a', 'b', 'c', 'd', 'e']);
    c.close();
    mock.emit('minecraft:console', batch(5, ['f']));
    expect(texts(c.getSnapshot().console)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});
