import { describe, expect, it } from 'vitest';
import type { MinecraftExitedPayload } from '../bridge/types';
import { en } from '../i18n/en';
import { ru } from '../i18n/ru';
import { translate } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';
import { compileSignatures, crashHelpFor, diagnose, durationText, exitText, knownCauses, needsCrashHelp } from './crashLogic';
import table from './signatures.json';

const state = { running: false, pid: 0, server_code: '', external: false };
const ruText = (key: TextKey, params?: TextParams) => translate('ru', key, params);

describe('the table of known causes', () => {
  // Lines as games print them, and the cause each one shows (null: none). The lines that must NOT
  // match are as important: a wrong diagnosis sends the player the wrong way.
  it.each([
    ['Exception in thread "Render thread" java.lang.OutOfMemoryError: Java heap space', 'outOfMemory'],
    ['[12:01:02] [Server thread/ERROR]: java.lang.OutOfMemoryError: GC overhead limit exceeded', 'outOfMemory'],
    ['Error occurred during initialization of VM', null],
    ['Could not reserve enough space for 8388608KB object heap', 'heapTooLarge'],
    ['Could not reserve enough space for object heap', 'heapTooLarge'],
    ['Invalid maximum heap size: -Xmx999999999M', 'heapTooLarge'],
    ['Error: LinkageError occurred while loading main class net.minecraft.client.main.Main', 'wrongJava'],
    [
      'java.lang.UnsupportedClassVersionError: net/minecraft/client/main/Main has been compiled by a more recent version of the Java Runtime (class file version 61.0)',
      'wrongJava',
    ],
    ['Unrecognized VM option \'UseConcMarkSweepGC\'', 'wrongJava'],
    ['Error: Could not find or load main class net.minecraft.client.main.Main', 'damagedClient'],
    ['Caused by: java.lang.ClassNotFoundException: net.minecraft.client.Minecraft', 'damagedClient'],
    ['java.lang.NoClassDefFoundError: com/mojang/blaze3d/systems/RenderSystem', 'damagedClient'],
    ['java.lang.NoClassDefFoundError: org/lwjgl/glfw/GLFW', 'damagedClient'],
    ['java.util.zip.ZipException: zip END header not found', 'damagedClient'],
    ['[Render thread/ERROR]: GLFW error during init: [0x10008]Failed to create GLX context', 'graphicsDriver'],
    ['GLFW error 65542: WGL: The driver does not appear to support OpenGL.', 'graphicsDriver'],
    ['[Render thread/INFO]: Backend library: LWJGL version 3.3.1', null],
    // a mod's optional integration that is missing is not a damaged client
    ['[main/WARN]: java.lang.ClassNotFoundException: com.example.optional.JeiPlugin', null],
    ['java.lang.NoClassDefFoundError: dev/emi/emi/api/EmiPlugin', null],
    ['[main/INFO]: Registered GLFW error callback', null],
    ['[main/INFO]: GLFW error callback set', null],
    ['[Render thread/INFO]: OpenGL context created: 4.6', null],
    ['[Render thread/INFO]: Memory: 512 MB / 4096 MB', null],
    ['[main/WARN]: Could not reserve enough space for the crafting grid', null],
    ['[Render thread/INFO]: Setting user: player', null],
  ] as const)('%s', (line, cause) => {
    expect(diagnose([line], false)?.id ?? null).toBe(cause);
  });

  it('takes the first cause in table order, and the crash report only when no line tells more', () => {
    const lines = ['GLFW error 65542: GLX: No GLXFBConfigs returned', 'java.lang.OutOfMemoryError: Java heap space'];
    expect(diagnose(lines, true)?.id).toBe('outOfMemory');
    expect(diagnose(['[main/INFO]: Stopping!'], true)).toMatchObject({ id: 'crashReport', action: 'crashReport' });
    expect(diagnose(['[main/INFO]: Stopping!'], false)).toBeNull();
  });

  it('can grow without code: a new signature works from the data alone; a broken one costs only itself', () => {
    const rules = compileSignatures([
      { id: 'broken', lines: ['(unclosed'], action: 'repair' },
      { id: 'unknownAction', lines: ['x'], action: 'reboot' as never },
      { id: 'audio', lines: ['openal.*device'], ignoreCase: true, action: 'graphicsHelp' },
    ]);
    expect(rules.map((r) => r.id)).toEqual(['audio']);
    expect(diagnose(['[Sound/ERROR]: OpenAL could not open the DEVICE'], false, rules)?.id).toBe('audio');
  });

  it('has the texts of every cause and action in both languages', () => {
    expect(knownCauses).toHaveLength(table.signatures.length);
    for (const rule of knownCauses) {
      for (const key of [`crash.diagnosis.${rule.id}.title`, `crash.diagnosis.${rule.id}.hint`, `crash.action.${rule.action}`]) {
        expect(Object.hasOwn(ru, key), `ru ${key}`).toBe(true);
        expect(Object.hasOwn(en, key), `en ${key}`).toBe(true);
      }
    }
  });
});

describe('when the crash help comes', () => {
  it.each([
    ['exit code 1 after an hour', { exitCode: 1, signal: 0, durationMs: 3_600_000 }, true],
    ['killed by a signal', { exitCode: null, signal: 9, signalName: 'KILL', durationMs: 600_000 }, true],
    ['exit code 0 within 30 s', { exitCode: 0, signal: 0, durationMs: 4_000 }, true],
    ['exit code 0 after playing', { exitCode: 0, signal: 0, durationMs: 30_000 }, false],
    ['a game whose end the launcher did not see', {}, false],
  ] as const)('%s', (_name, exit, expected) => {
    expect(needsCrashHelp({ ...state, ...exit })).toBe(expected);
  });
});

describe('the dialog texts', () => {
  it('words the exit and the time it ran', () => {
    const exit = (e: Partial<MinecraftExitedPayload>) => ({ ...state, ...e });
    expect(exitText(exit({ exitCode: 1, signal: 0 }), ruText)).toBe('Код выхода: 1');
    expect(exitText(exit({ exitCode: null, signal: 11, signalName: 'SEGV' }), ruText)).toBe('Завершена сигналом SIGSEGV');
    expect(durationText(4_200, ruText)).toBe('4 с');
    expect(durationText(185_000, ruText)).toBe('3 мин 05 с');
    expect(durationText(3_720_000, ruText)).toBe('1 ч 02 мин');
    expect(durationText(185_000, (k, p) => translate('en', k, p))).toBe('3 min 05 s');
  });

  it('shows the last 40 lines and names the server of the console', () => {
    const lines = Array.from({ length: 60 }, (_, i) => ({ text: `line ${i}`, stream: 'out' as const }));
    lines[5] = { text: 'java.lang.OutOfMemoryError: Java heap space', stream: 'out' };
    const help = crashHelpFor(
      { ...state, exitCode: 1, signal: 0, durationMs: 9000, crashReport: 'crash-1.txt' },
      { gameId: 'g', serverCode: 'classic', firstSeq: 0, lines, running: false, logName: 'l.log' },
      'other',
    );
    expect(help.lines).toEqual(lines.slice(20).map((l) => l.text));
    // the whole ring is read, not only the lines shown
    expect(help.diagnosis?.id).toBe('outOfMemory');
    expect(help).toMatchObject({ serverCode: 'classic', crashReport: 'crash-1.txt' });
    expect(crashHelpFor({ ...state, exitCode: 1, durationMs: 1 }, null, 'other')).toMatchObject({
      serverCode: 'other',
      lines: [],
      diagnosis: null,
      crashReport: '',
    });
  });
});
