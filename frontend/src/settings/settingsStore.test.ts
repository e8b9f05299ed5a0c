import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import type { LauncherSettings } from '../bridge/types';
import { MockLauncher } from '../mock/mockLauncher';
import { normaliseSettings } from './normalise';
import { SettingsStore } from './settingsStore';

const flush = () => new Promise((r) => setTimeout(r, 0));
const quietLogger = { warn: () => undefined };

function setup(initial?: Partial<LauncherSettings>) {
  const mock = new MockLauncher();
  Object.assign(mock.settings, initial);
  const store = new SettingsStore(createApi(() => mock.bridge), quietLogger);
  return { mock, store };
}

const light: LauncherSettings = { theme: 'light', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' };
const english: LauncherSettings = { theme: 'light', language: 'en', developerMode: false, gameLaunchBehavior: 'default' };

describe('normaliseSettings', () => {
  it.each([
    [{ theme: 'ocean', language: 'de', developerMode: 1, gameLaunchBehavior: 'hide' }, { theme: 'dark', language: 'ru', developerMode: true, gameLaunchBehavior: 'default' }],
    [{ theme: 'system', language: 'en', developerMode: 0, gameLaunchBehavior: 'tray' }, { theme: 'system', language: 'en', developerMode: false, gameLaunchBehavior: 'tray' }],
    [null, { theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' }],
  ])('%j', (input, expected) => {
    expect(normaliseSettings(input)).toEqual(expected);
  });
});

describe('SettingsStore', () => {
  it('adopts the loaded settings, and keeps the defaults when loading fails', async () => {
    const { store } = setup({ theme: 'light', language: 'en' });
    store.start();
    expect(store.getSnapshot().loading).toBe(true);
    await flush();
    expect(store.getSnapshot()).toEqual({ settings: { ...english }, loading: false });

    const failing = setup();
    failing.mock.script('GetLauncherSettings', { error: 'read settings: denied' });
    failing.store.start();
    await flush();
    expect(failing.store.getSnapshot()).toEqual({
      settings: { theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' },
      loading: false,
    });
  });

  it('sends two quick saves one at a time in order and keeps showing the second', async () => {
    const { mock, store } = setup();
    store.start();
    await flush();
    mock.script('SaveLauncherSettings', { result: light, gate: 'first' }, { result: english, gate: 'second' });

    const first = store.save(light);
    const second = store.update({ language: 'en' });
    expect(store.getSnapshot().settings).toEqual(english);
    await flush();
    // the second save waits for the first to settle
    expect(mock.callsOf('SaveLauncherSettings')).toEqual([[light]]);

    mock.release('first');
    await first;
    expect(store.getSnapshot().settings).toEqual(english);
    await flush();
    expect(mock.callsOf('SaveLauncherSettings')).toEqual([[light], [english]]);

    mock.release('second');
    await second;
    expect(store.getSnapshot().settings).toEqual(english);
  });

  it('does not let a settings-changed event overwrite a pending save', async () => {
    const { mock, store } = setup();
    store.start();
    await flush();
    mock.script('SaveLauncherSettings', { result: light, gate: 'save' });
    const saving = store.save(light);
    mock.emit('launcher:settings-changed', { theme: 'dark', language: 'en', developerMode: true, gameLaunchBehavior: 'close' });
    expect(store.getSnapshot().settings).toEqual(light);
    mock.release('save');
    await saving;
    expect(store.getSnapshot().settings).toEqual(light);

    // with nothing pending the event is shown
    mock.emit('launcher:settings-changed', { theme: 'bogus', language: 'en' });
    expect(store.getSnapshot().settings).toEqual({ theme: 'dark', language: 'en', developerMode: false, gameLaunchBehavior: 'default' });
  });

  it('reverts to the last confirmed settings only when the latest save fails', async () => {
    const { mock, store } = setup();
    store.start();
    await flush();

    mock.script('SaveLauncherSettings', { error: 'write settings: disk full' });
    await expect(store.save(light)).rejects.toThrow('write settings: disk full');
    expect(store.getSnapshot().settings.theme).toBe('dark');

    // an older save failing while a newer one is on its way leaves the newer one on screen
    mock.script('SaveLauncherSettings', { error: 'first failed', gate: 'a' }, { result: english, gate: 'b' });
    const older = store.save(light);
    const newer = store.save(english);
    mock.release('a');
    await expect(older).rejects.toThrow('first failed');
    expect(store.getSnapshot().settings).toEqual(english);
    mock.release('b');
    await newer;
    expect(store.getSnapshot().settings).toEqual(english);
  });

  it('shows the defaults at once on reset and adopts the answer', async () => {
    const { mock, store } = setup({ theme: 'light', developerMode: true });
    store.start();
    await flush();
    mock.script('ResetLauncherSettings', { result: { theme: 'system', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' }, gate: 'r' });
    const reset = store.reset();
    expect(store.getSnapshot().settings).toEqual({ theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' });
    mock.release('r');
    await reset;
    expect(store.getSnapshot().settings.theme).toBe('system');
  });
});
