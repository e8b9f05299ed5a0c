import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { translate } from '../i18n/translate';
import { MockLauncher, sampleInstallState, sampleServers, sampleUser } from '../mock/mockLauncher';
import { SPEED_STALE_MS } from '../format/speedExpiry';
import { RootController } from './rootController';
import type { RootEnvironment, RootState } from './rootController';

const online = { internet_status: 'online', api_status: 'online', cdn_status: 'online' };
const noInternet = { internet_status: 'offline', api_status: 'unknown', cdn_status: 'unknown' };
const apiDown = { internet_status: 'online', api_status: 'offline', cdn_status: 'online' };
const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

function setup(prepare?: (mock: MockLauncher) => void) {
  let language: 'ru' | 'en' = 'ru';
  const mock = new MockLauncher();
  prepare?.(mock);
  const sleeps: number[] = [];
  const toasts: Array<[string, number]> = [];
  const timers: Array<{ fn: () => void; ms: number; cleared: boolean }> = [];
  const cards: RootState['card'][] = [];
  let clock = 0;
  const env: RootEnvironment = {
    api: createApi(() => mock.bridge),
    toastInfo: (m, d) => toasts.push([m, d]),
    frames: () => Promise.resolve(),
    sleep: (ms) => {
      sleeps.push(ms);
      clock += ms;
      return Promise.resolve();
    },
    now: () => clock,
    text: (key, params) => translate(language, key, params),
    language: () => language,
    setTimer: (fn, ms) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (h) => {
      (h as { cleared: boolean }).cleared = true;
    },
    focusPage: () => undefined,
    log: () => undefined,
  };
  const root = new RootController(env);
  root.subscribe(() => {
    const card = root.getSnapshot().card;
    if (cards[cards.length - 1] !== card) cards.push(card);
  });
  const advance = (ms: number) => {
    clock += ms;
  };
  const speak = (l: 'ru' | 'en') => {
    language = l;
    root.languageChanged();
  };
  return { mock, root, sleeps, toasts, timers, cards, advance, speak, state: () => root.getSnapshot() };
}

const opsCalled = (mock: MockLauncher) => mock.calls.map((c) => c.op).filter((op) => op.startsWith('Show') || op === 'ApplyLauncherUpdate');

describe('RootController boot', () => {
  it('holds the open start-up card before the boot has asked the launcher anything', async () => {
    const t = setup((m) => m.script('GetLauncherInstallState', { gate: 'install', error: 'denied' }));
    const first = t.state().card;
    expect(first).toMatchObject({ open: true, title: 'Запуск лаунчера', error: '', progress: null });
    const boot = t.root.start();
    await flush();
    expect(t.mock.callsOf('GetLauncherInstallState')).toHaveLength(1);
    expect(t.state().card).toBe(first); // nothing to repaint while the answer is on its way
    t.mock.release('install');
    await boot;
    expect(t.state().card.error).toBe('Не удалось определить папку установки лаунчера.');
  });

  it('shows the card error when the install state cannot be read', async () => {
    const t = setup((m) => m.script('GetLauncherInstallState', { error: 'resolve current exe: denied' }));
    await t.root.start();
    expect(t.state().card).toMatchObject({ open: true, error: 'Не удалось определить папку установки лаунчера.' });
    expect(opsCalled(t.mock)).toEqual(['ShowUpdateWindow']);
    expect(t.mock.callsOf('CheckConnectivity')).toHaveLength(0);
  });

  it('shows the install page on first run and nothing else', async () => {
    const t = setup((m) => m.script('GetLauncherInstallState', { result: sampleInstallState }));
    await t.root.start();
    expect(t.state().installState).toEqual(sampleInstallState);
    expect(t.state().card.open).toBe(false);
    expect(opsCalled(t.mock)).toEqual(['ShowInstallWindow']);
  });

  it('waits for the internet and the services, retrying every two seconds, then continues', async () => {
    const t = setup((m) =>
      m.script('CheckConnectivity', { result: noInternet }, { result: apiDown }, { error: 'probe failed' }, { result: online }),
    );
    await t.root.start();
    const waiting = t.cards.filter((c) => c.waiting).map((c) => [c.subtitle, c.meta]);
    expect(waiting).toContainEqual(['Нет интернет-соединения', 'Ожидаю восстановления соединения']);
    expect(waiting).toContainEqual(['Сервисы Tavrolin недоступны', 'Ожидаю восстановления сервисов Tavrolin']);
    expect(t.sleeps).toEqual([2000, 2000, 2000]);
    expect(t.mock.callsOf('CheckLauncherUpdate')).toHaveLength(1);
    expect(t.state().view).toBe('guest');
  });

  // The card shows before the settings have told the language: it is worded again once they have.
  it('words the card again when the language changes, also while it waits', async () => {
    const t = setup((m) => m.script('CheckConnectivity', { result: noInternet }, { result: online }));
    expect(t.state().card).toMatchObject({ title: 'Запуск лаунчера', subtitle: 'Проверяем подключение...' });
    t.speak('en');
    expect(t.state().card).toMatchObject({ title: 'Starting the launcher', subtitle: 'Checking the connection...' });
    const booting = t.root.start();
    await flush();
    expect(t.cards.filter((c) => c.waiting).map((c) => [c.subtitle, c.meta])).toContainEqual([
      'No internet connection',
      'Waiting for the connection to come back',
    ]);
    await booting;
    t.speak('ru');
    expect(t.state().card.title).toBe('Запуск лаунчера');
  });

  it('retries a failed update check after waiting for connectivity and two seconds', async () => {
    const t = setup((m) => m.script('CheckLauncherUpdate', { error: 'fetch capabilities: timeout' }, { error: 'again' }));
    await t.root.start();
    expect(t.mock.callsOf('CheckLauncherUpdate')).toHaveLength(3);
    expect(t.sleeps).toEqual([2000, 2000]);
    expect(t.mock.callsOf('CheckConnectivity').length).toBeGreaterThanOrEqual(3);
  });

  it('brings the window forward for 900 ms while the card shows', async () => {
    const t = setup();
    await t.root.start();
    const runtime = t.mock.runtimeCalls.map((c) => `${c.op}${c.args.length ? `(${c.args.join()})` : ''}`);
    expect(runtime.slice(0, 3)).toEqual(['unminimise', 'setAlwaysOnTop(true)', 'show']);
    expect(t.timers.find((x) => x.ms === 900)).toBeDefined();
    expect(t.mock.alwaysOnTop).toBe(false);
  });

  it('becomes a guest without a stored session, and opens the main window with user and servers', async () => {
    const guest = setup();
    await guest.root.start();
    expect(guest.state()).toMatchObject({ view: 'guest', user: null });
    expect(guest.state().card.open).toBe(false);
    expect(opsCalled(guest.mock)).toEqual(['ShowUpdateWindow', 'ShowMainWindow']);

    const authed = setup((m) => {
      m.user = sampleUser;
    });
    await authed.root.start();
    expect(authed.state()).toMatchObject({ view: 'authed', user: sampleUser, servers: sampleServers, serversError: '' });
    expect(authed.state().bootOverlay).toEqual({ shown: true, visible: true });
    expect(authed.cards.map((c) => c.subtitle)).toEqual(
      expect.arrayContaining(['Проверяем обновления...', 'Загружаем профиль...', 'Загружаем серверы...']),
    );
    authed.root.mainViewReady();
    expect(authed.state().bootOverlay).toEqual({ shown: true, visible: false });
    authed.timers.find((x) => x.ms === 600)?.fn();
    expect(authed.state().bootOverlay.shown).toBe(false);
  });

  it('keeps the connectivity passed in and reports an empty list when the servers fail', async () => {
    const t = setup((m) => {
      m.user = sampleUser;
      m.script('CheckConnectivity', { result: online }, { error: 'probe failed' });
      m.script('GetServers', { error: 'servers: 503' });
    });
    await t.root.start();
    expect(t.state()).toMatchObject({ view: 'authed', servers: [], serversError: 'Не удалось загрузить список серверов' });
    expect(t.state().connectivity).toEqual(online);
  });
});

describe('RootController update', () => {
  const offer = { current_version: '1.0.31', latest_version: '1.0.32', update_available: true, url: 'https://cdn/u.exe', sha256: 'ab' };
  const update = (m: MockLauncher) => {
    m.setDefault('CheckLauncherUpdate', { result: offer });
    m.script('ApplyLauncherUpdate', { gate: 'apply', error: 'launcher update download: status 404' });
  };
  const ops = (m: MockLauncher) => m.calls.map((c) => c.op);

  it('downloads with progress on the card, then goes on to sign-in with a toast naming the failure', async () => {
    const t = setup(update);
    const booting = t.root.start();
    await flush();
    expect(t.mock.callsOf('ApplyLauncherUpdate')).toEqual([['https://cdn/u.exe', 'ab']]);
    expect(t.state().card).toMatchObject({ title: 'Обновление лаунчера', subtitle: 'Скачиваем обновление...', progress: 0, meta: '0%' });

    t.mock.emit('update:progress', { stage: 'downloading', message: 'Скачиваем обновление...', progress: 50, downloaded_bytes: 1024, total_bytes: 2048, speed_bps: 0 });
    expect(t.state().card).toMatchObject({ progress: 50, meta: '50% • 1.00 КБ из 2.00 КБ' });
    t.mock.emit('update:error', 'launcher update download: status 404');
    expect(t.state().card.error).toBe('launcher update download: status 404');

    t.mock.release('apply');
    await booting;
    expect(t.state()).toMatchObject({ view: 'guest' });
    expect(t.state().card.open).toBe(false);
    expect(t.toasts).toEqual([
      ['Не удалось обновить лаунчер: launcher update download: status 404. Попробуем позже.', 8000],
    ]);
    expect(t.mock.callsOf('AuthMe')).toHaveLength(1);
  });

  it('drops the speed and the time left once a download stops reporting progress', async () => {
    const t = setup(update);
    const booting = t.root.start();
    await flush();
    const progress = (downloaded: number, speed: number) =>
      t.mock.emit('update:progress', { stage: 'downloading', progress: 0, downloaded_bytes: downloaded, total_bytes: 4 << 20, speed_bps: speed });
    const staleTimers = () => t.timers.filter((x) => x.ms === SPEED_STALE_MS);
    progress(1 << 20, 1 << 20);
    expect(t.state().card.meta).toBe('25% • 1.00 МБ из 4.00 МБ • 1.00 МБ/с • осталось 3 с');
    progress(2 << 20, 1 << 20);
    expect(staleTimers().map((x) => x.cleared)).toEqual([true, false]); // each report puts the end off
    staleTimers()[1].fn();
    expect(t.state().card.meta).toBe('50% • 2.00 МБ из 4.00 МБ');
    expect(staleTimers()).toHaveLength(2); // nothing left to end
    t.speak('en');
    expect(t.state().card.meta).toBe('50% • 2.00 MB of 4.00 MB');
    progress(3 << 20, 1 << 20); // bytes again: a fresh speed, not one smoothed from nothing
    expect(t.state().card.meta).toBe('75% • 3.00 MB of 4.00 MB • 1.00 MB/s • 1 s left');
    t.mock.release('apply');
    await booting;
  });

  it('words a coded update failure on the card and in the toast', async () => {
    const t = setup(update);
    const booting = t.root.start();
    await flush();
    t.mock.emit('update:error', { message: 'verify launcher release: release signature verification failed', code: 'update.error.signature', kind: 'integrity' });
    expect(t.state().card.error).toBe('Подпись обновления не прошла проверку');
    t.mock.release('apply');
    await booting;
    expect(t.toasts).toEqual([['Не удалось обновить лаунчер: Подпись обновления не прошла проверку. Попробуем позже.', 8000]]);
  });

  it('reports its boot past the update check, before an update and before sign-in', async () => {
    const plain = setup();
    await plain.root.start();
    expect(ops(plain.mock).filter((op) => ['CheckLauncherUpdate', 'ConfirmLauncherHealth', 'AuthMe'].includes(op))).toEqual([
      'CheckLauncherUpdate',
      'ConfirmLauncherHealth',
      'AuthMe',
    ]);
    const updating = setup(update);
    const booting = updating.root.start();
    await flush();
    expect(ops(updating.mock).filter((op) => ['ConfirmLauncherHealth', 'ApplyLauncherUpdate'].includes(op))).toEqual([
      'ConfirmLauncherHealth',
      'ApplyLauncherUpdate',
    ]);
    updating.mock.release('apply');
    await booting;
  });

  it('goes on to sign-in after three failed checks', async () => {
    const t = setup((m) => m.setDefault('CheckLauncherUpdate', { error: 'update check failed: status 500' }));
    await t.root.start();
    expect(t.mock.callsOf('CheckLauncherUpdate')).toHaveLength(3);
    expect(t.mock.callsOf('ConfirmLauncherHealth')).toHaveLength(1);
    expect(t.state().view).toBe('guest');
  });

  it('goes on to sign-in when failed checks have taken 30 seconds', async () => {
    let slowly = () => undefined as void;
    const t = setup((m) =>
      m.setDefault('CheckLauncherUpdate', () => {
        slowly(); // an answer that took long to fail
        throw new Error('capabilities check failed: timeout');
      }),
    );
    slowly = () => t.advance(20_000);
    await t.root.start();
    expect(t.mock.callsOf('CheckLauncherUpdate')).toHaveLength(2);
    expect(t.state().view).toBe('guest');
  });

  it('installs nothing that is managed elsewhere and says so', async () => {
    const t = setup((m) => m.setDefault('CheckLauncherUpdate', { result: { ...offer, managed_elsewhere: true } }));
    await t.root.start();
    expect(t.mock.callsOf('ApplyLauncherUpdate')).toHaveLength(0);
    expect(t.state().view).toBe('guest');
    expect(t.toasts).toEqual([
      ['Доступна версия лаунчера 1.0.32. Эту установку обновляет тот, кто её установил, а не лаунчер.', 8000],
    ]);
  });

  it('tells once that an update was rolled back', async () => {
    const rolledBack = { current_version: '1.0.31', latest_version: '1.0.32', update_available: false, recovered_from_rollback: true, rollback_notice: true };
    const t = setup((m) => m.setDefault('CheckLauncherUpdate', { result: rolledBack }));
    await t.root.start();
    expect(t.toasts).toEqual([['Обновление до версии 1.0.32 не запустилось, лаунчер вернулся к прежней версии.', 8000]]);
    const quiet = setup((m) => m.setDefault('CheckLauncherUpdate', { result: { ...rolledBack, rollback_notice: false } }));
    await quiet.root.start();
    expect(quiet.toasts).toEqual([]);
  });

  it('tells of an update the launcher found later, once per version', async () => {
    const t = setup();
    await t.root.start();
    t.mock.emit('update:available', offer);
    t.mock.emit('update:available', offer);
    expect(t.toasts).toEqual([['Доступно обновление лаунчера 1.0.32. Оно установится при следующем запуске.', 8000]]);
  });

  it('ignores update events when no update runs', async () => {
    const t = setup();
    await t.root.start();
    const before = t.state();
    t.mock.emit('update:progress', { stage: 'downloading', progress: 40 });
    t.mock.emit('update:error', 'x');
    expect(t.state()).toBe(before);
  });
});

describe('RootController events', () => {
  it('loads the main window on auth:success once, however often it arrives', async () => {
    const t = setup();
    await t.root.start();
    t.mock.user = sampleUser;
    t.mock.script('AuthMe', { result: sampleUser, gate: 'me' });
    t.mock.emit('auth:success');
    t.mock.emit('auth:success');
    expect(t.state().view).toBe('loading');
    expect(t.state().bootOverlay.shown).toBe(true);
    t.mock.release('me');
    await flush();
    expect(t.state()).toMatchObject({ view: 'authed', user: sampleUser });
    expect(t.mock.callsOf('AuthMe')).toHaveLength(2); // the boot's and one reload
  });

  it.each([
    // where the boot is held when the sign-in is announced, and whether a session exists by then
    ['the update check', 'CheckLauncherUpdate', true, 1],
    ['its own user load', 'AuthMe', true, 1],
    ['its own user load that found no session', 'AuthMe', false, 2],
  ] as const)('does not load twice when a sign-in is announced during %s', async (_name, op, signedIn, loads) => {
    const t = setup((m) => {
      m.script(op, op === 'AuthMe' ? { gate: 'held', ...(signedIn ? { result: sampleUser } : { error: 'no session' }) } : { gate: 'held', result: { current_version: '1', latest_version: '1', update_available: false } });
      if (signedIn) m.user = sampleUser;
    });
    const boot = t.root.start();
    await flush();
    t.mock.user = sampleUser;
    t.mock.emit('auth:success');
    t.mock.release('held');
    await boot;
    await flush();
    expect(t.state()).toMatchObject({ view: 'authed', user: sampleUser });
    expect(t.mock.callsOf('GetServers')).toHaveLength(1);
    expect(t.mock.callsOf('AuthMe')).toHaveLength(loads);
  });

  it('returns to sign-in on auth:logout, with a toast only for a revoked session', async () => {
    const t = setup((m) => {
      m.user = sampleUser;
    });
    await t.root.start();
    t.mock.emit('auth:logout', { reason: 'revoked' });
    expect(t.state()).toMatchObject({ view: 'guest', user: null, servers: [] });
    expect(t.toasts).toEqual([['Сеанс лаунчера завершён. Войдите снова.', 5000]]);
    t.mock.emit('auth:logout');
    expect(t.toasts).toHaveLength(1);
  });

  it('answers a second start with a toast', async () => {
    const t = setup();
    await t.root.start();
    t.mock.emit('app:second-instance');
    expect(t.toasts).toEqual([['Я уже запущен!', 2500]]);
  });
});
