import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi } from '../bridge/api';
import type { ConnectivityStatus, User } from '../bridge/types';
import { translate } from '../i18n/translate';
import { MockLauncher, sampleServers, sampleUser } from '../mock/mockLauncher';
import {
  CONNECTIVITY_CHECK_MS,
  CONNECTIVITY_RECHECK_MS,
  MainWindowController,
  PROCESS_POLL_MS,
  RESTORED_SHOWN_MS,
  SERVER_RELOAD_MS,
  SESSION_CHECK_MS,
} from './mainWindowController';
import { overlayTexts } from './LaunchOverlay';
import { SPEED_STALE_MS } from '../format/speedExpiry';
import type { MainWindowEnvironment } from './mainWindowController';

const online: ConnectivityStatus = { internet_status: 'online', api_status: 'online', cdn_status: 'online' };
const apiDown: ConnectivityStatus = { internet_status: 'online', api_status: 'offline', cdn_status: 'online' };
const noInternet: ConnectivityStatus = { internet_status: 'offline', api_status: 'unknown', cdn_status: 'unknown' };

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function setup(prepare?: (mock: MockLauncher) => void, options: { connectivity?: ConnectivityStatus } = {}) {
  const mock = new MockLauncher();
  mock.user = sampleUser;
  prepare?.(mock);
  const toasts: Array<[string, string]> = [];
  let focus: () => void = () => undefined;
  let ready = 0;
  const env: MainWindowEnvironment = {
    api: createApi(() => mock.bridge),
    text: (key, params) => translate('ru', key, params),
    toast: {
      success: (m) => toasts.push(['success', m]),
      error: (m) => toasts.push(['error', m]),
      info: (m) => toasts.push(['info', m]),
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    frames: () => Promise.resolve(),
    onWindowFocus: (cb) => {
      focus = cb;
      return () => {
        focus = () => undefined;
      };
    },
    log: () => undefined,
  };
  const controller = new MainWindowController(env, {
    user: mock.user ?? sampleUser,
    servers: [...sampleServers].reverse(),
    serversError: '',
    connectivity: options.connectivity ?? online,
  });
  controller.start(() => ready++);
  return {
    mock,
    controller,
    toasts,
    state: () => controller.getSnapshot(),
    focus: () => focus(),
    ready: () => ready,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('MainWindowController start', () => {
  it('orders the servers by id, selects the first, reports ready once and consumes the protocol request once', async () => {
    const t = setup();
    await flush();
    expect(t.state().servers.map((s) => s.id)).toEqual([1, 2]);
    expect(t.state().selected).toBe('classic');
    expect(t.ready()).toBe(1);
    t.controller.stop();
    t.controller.start();
    await flush();
    expect(t.mock.callsOf('ConsumeProtocolOpen')).toHaveLength(1);
    expect(t.ready()).toBe(1);
  });

  it('runs the refresh timers at their intervals and stops them', async () => {
    const t = setup();
    await flush();
    const count = (op: Parameters<MockLauncher['callsOf']>[0]) => t.mock.callsOf(op).length;
    expect(count('GetMinecraftProcessState')).toBe(1);
    await vi.advanceTimersByTimeAsync(SERVER_RELOAD_MS);
    expect(count('AuthCheckSession')).toBe(2);
    expect(count('GetServers')).toBe(1);
    expect(count('GetMinecraftProcessState')).toBe(1 + SERVER_RELOAD_MS / PROCESS_POLL_MS);
    expect(count('CheckConnectivity')).toBe(0);
    await vi.advanceTimersByTimeAsync(CONNECTIVITY_CHECK_MS - SERVER_RELOAD_MS);
    expect(count('CheckConnectivity')).toBe(1);
    t.controller.stop();
    const before = t.mock.calls.length;
    await vi.advanceTimersByTimeAsync(CONNECTIVITY_CHECK_MS);
    expect(t.mock.calls.length).toBe(before);
  });

  it('never runs two session checks at once, and a focus refreshes session, connectivity, servers and user', async () => {
    const t = setup((m) => m.setDefault('AuthCheckSession', { gate: 'session', result: true }));
    await flush();
    await vi.advanceTimersByTimeAsync(SESSION_CHECK_MS * 3);
    expect(t.mock.callsOf('AuthCheckSession')).toHaveLength(1);
    t.mock.release('session');
    await flush();
    t.mock.user = { ...sampleUser, username: 'Alex' };
    const count = (op: Parameters<MockLauncher['callsOf']>[0]) => t.mock.callsOf(op).length;
    const before = ['AuthCheckSession', 'CheckConnectivity', 'GetServers'].map((op) => count(op as never));
    t.focus();
    await flush();
    expect(['AuthCheckSession', 'CheckConnectivity', 'GetServers'].map((op) => count(op as never))).toEqual(before.map((n) => n + 1));
    expect(t.state().user?.username).toBe('Alex');
    // a failed refresh keeps the user
    t.mock.script('AuthMe', { error: 'dial tcp: connection refused' });
    t.focus();
    await flush();
    expect(t.state().user?.username).toBe('Alex');
  });
});

describe('MainWindowController connectivity', () => {
  it('checks again every 15 s while a problem is shown, and at the usual pace once it clears', async () => {
    const t = setup((m) => m.script('CheckConnectivity', { result: apiDown }, { result: online }), { connectivity: noInternet });
    await flush();
    const checks = () => t.mock.callsOf('CheckConnectivity').length;
    expect(t.state().connection).toMatchObject({ visible: true, status: 'internet-offline' });
    expect(CONNECTIVITY_RECHECK_MS).toBe(15_000);
    await vi.advanceTimersByTimeAsync(CONNECTIVITY_RECHECK_MS);
    expect(checks()).toBe(1);
    expect(t.state().connection).toMatchObject({ visible: true, status: 'project-unavailable' });
    await vi.advanceTimersByTimeAsync(CONNECTIVITY_RECHECK_MS);
    expect(checks()).toBe(2);
    expect(t.state().connection.status).toBe('restored');
    await vi.advanceTimersByTimeAsync(CONNECTIVITY_CHECK_MS - 2 * CONNECTIVITY_RECHECK_MS - 1);
    expect(checks()).toBe(2);
    t.controller.stop();
  });

  it('applies only the newest answer and shows "restored" for a while after a problem clears', async () => {
    const t = setup((m) => m.script('CheckConnectivity', { gate: 'slow', result: noInternet }, { result: apiDown }, { result: online }));
    const first = t.controller.checkConnectivity();
    await t.controller.checkConnectivity();
    expect(t.state().connection).toMatchObject({ visible: true, status: 'project-unavailable' });
    t.mock.release('slow');
    await first;
    // the older answer came last and is dropped
    expect(t.state().connection.status).toBe('project-unavailable');
    await t.controller.checkConnectivity();
    expect(t.state().connection).toMatchObject({ visible: true, status: 'restored' });
    await vi.advanceTimersByTimeAsync(RESTORED_SHOWN_MS - 1);
    expect(t.state().connection.status).toBe('restored');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.state().connection.visible).toBe(false);
  });

  it('starts with the overlay when the root screen handed over a problem', () => {
    const t = setup(undefined, { connectivity: noInternet });
    expect(t.state().connection).toMatchObject({ visible: true, status: 'internet-offline' });
  });
});

describe('MainWindowController play', () => {
  it('with the API offline shows the API text and calls nothing', async () => {
    const t = setup(undefined, { connectivity: apiDown });
    await flush();
    await t.controller.play('classic');
    expect(t.state().launch.error).toBe('API Tavrolin временно недоступен. Не удалось проверить сессию.');
    expect(t.state().launchingCode).toBe('');
    expect(t.state().overlay.present).toBe(true);
    expect(t.mock.callsOf('AuthMe')).toHaveLength(0);
    expect(t.mock.callsOf('LaunchMinecraft')).toHaveLength(0);
  });

  it('follows stage and progress events to the game start and its exit', async () => {
    const t = setup();
    await flush();
    await t.controller.play('classic');
    expect(t.mock.callsOf('LaunchMinecraft')).toEqual([['classic']]);
    expect(t.state()).toMatchObject({ launchingCode: 'classic', launch: { stage: 'init', message: 'Подготавливаем запуск...' } });
    expect(t.state().overlay).toMatchObject({ present: true, visible: true, code: 'classic' });
    t.mock.emit('launch:stage', { stage: 'files', message: 'Начинаем скачивать обновление', cancellable: true, progress: 0, downloaded_bytes: 0, total_bytes: 2048, speed_bps: 0 });
    t.mock.emit('launch:progress', { progress: 50, downloaded_bytes: 1024, speed_bps: 512 });
    t.mock.emit('launch:progress', { progress: 75, message: 'Загрузка файлов: 3 из 4' });
    expect(t.state().launch).toMatchObject({ stage: 'files', progress: 75, downloadedBytes: 1024, totalBytes: 2048, speedBps: 512, cancellable: true });
    // a second play while launching only informs
    await t.controller.play('techno');
    expect(t.toasts.pop()).toEqual(['info', 'Запуск уже идёт']);
    t.mock.emit('launch:stage', { stage: 'launch', message: 'Запускаем игру', cancellable: false, progress: 100 });
    expect(t.state().launch).toMatchObject({ cancellable: false, speedBps: 512 });
    t.mock.emit('minecraft:started', { running: true, pid: 4242, server_code: 'classic', external: false });
    t.mock.emit('launch:done');
    expect(t.state()).toMatchObject({ launchingCode: '', process: { running: true, pid: 4242 } });
    expect(t.state().overlay.visible).toBe(false);
    expect(t.toasts.pop()).toEqual(['success', 'Игра запущена']);
    await t.controller.play('classic');
    expect(t.toasts.pop()).toEqual(['info', 'Игра уже запущена']);
    t.mock.emit('minecraft:exited', { running: false, pid: 0, server_code: '', external: false });
    expect(t.state().process.running).toBe(false);
    expect(t.toasts.pop()).toEqual(['info', 'Игра закрыта']);
    await vi.advanceTimersByTimeAsync(300);
    expect(t.state().overlay.present).toBe(false);
  });

  it('drops the speed and the time left once a download stops reporting, and shows a fresh one when it resumes', async () => {
    const t = setup();
    await flush();
    await t.controller.play('classic');
    const MB = 1 << 20;
    const shown = () => overlayTexts(t.state().launch, t.state().lastSpeed, 'en');
    t.mock.emit('launch:stage', { stage: 'java', code: 'launch.stage.java', cancellable: true, progress: 0, downloaded_bytes: 0, total_bytes: 40 * MB });
    t.mock.emit('launch:progress', { progress: 25, downloaded_bytes: 10 * MB, total_bytes: 40 * MB, speed_bps: 10 * MB });
    expect(shown()).toMatchObject({ speed: '10.0 MB/s', eta: '3 s left' });
    await vi.advanceTimersByTimeAsync(SPEED_STALE_MS - 500);
    t.mock.emit('launch:progress', { progress: 50, downloaded_bytes: 20 * MB, total_bytes: 40 * MB, speed_bps: 10 * MB });
    await vi.advanceTimersByTimeAsync(SPEED_STALE_MS - 500); // each report puts the end off
    expect(shown()).toMatchObject({ speed: '10.0 MB/s', eta: '2 s left' });
    await vi.advanceTimersByTimeAsync(500); // the transfer stalls: nothing more arrives
    expect(shown()).toMatchObject({ bytes: '20.0 MB / 40.0 MB', speed: '', eta: '' });
    t.mock.emit('launch:progress', { progress: 75, downloaded_bytes: 30 * MB, total_bytes: 40 * MB, speed_bps: 5 * MB });
    expect(shown()).toMatchObject({ speed: '5.00 MB/s', eta: '2 s left' });
    t.mock.emit('launch:done');
    await vi.advanceTimersByTimeAsync(SPEED_STALE_MS); // a launch that ended is left as it was
    expect(t.state().launchingCode).toBe('');
  });

  // The page signs out only when the launcher says the session is over (by its code; the launcher
  // has announced it with "auth:logout"); a busy, rate-limited or unreachable service keeps the player
  // signed in and shows why, and the next Play works.
  it.each([
    ['revoked', { message: 'launcher session revoked or expired', kind: 'permission', code: 'session_revoked' }, online, null, true],
    ['nobody signed in', { message: 'no stored session', kind: 'not_found', code: 'no_stored_session' }, online, null, true],
    ['a 503', { message: 'Service Unavailable', kind: 'unavailable', code: 'http.503' }, online,
      'Сервисы Tavrolin временно недоступны. Попробуйте ещё раз.', false],
    ['a 429 naming its wait', { message: 'Too Many Requests', kind: 'rate_limited', code: 'http.429', retryAfterMs: 90_000 }, online,
      'Слишком много попыток. Попробуйте через 2 мин.', false],
    ['a refusal of another kind', { message: 'account is banned', kind: 'permission', code: 'account.banned' }, online,
      'Не удалось запустить игру', false],
    ['the revocation text without its code', 'launcher session revoked or expired', online, 'Не удалось запустить игру', false],
    ['no internet', 'dial tcp 10.0.0.1:443: connection refused', noInternet,
      'Интернет-соединение потеряно. Не удалось проверить сессию.', false],
    ['a time-out', { message: 'dial tcp 10.0.0.1:443: i/o timeout', kind: 'timeout' }, online,
      'Не удалось проверить сессию: соединение прервалось. Попробуйте ещё раз.', false],
  ] as const)('a failed user check: %s', async (_name, failure, fresh, error, signedOut) => {
    const t = setup((m) => {
      m.script('AuthMe', { error: failure });
      m.setDefault('CheckConnectivity', { result: fresh });
    });
    await flush();
    await t.controller.play('classic');
    expect(t.mock.callsOf('LaunchMinecraft')).toHaveLength(0);
    expect(t.state().launchingCode).toBe('');
    expect(t.state().launch.error).toBe(error);
    expect(t.mock.callsOf('AuthLogout')).toHaveLength(0);
    expect(t.state().user === null).toBe(signedOut);
    if (signedOut || fresh !== online) return;
    t.controller.dismissLaunchError();
    await t.controller.play('classic');
    expect(t.mock.callsOf('LaunchMinecraft')).toHaveLength(1);
  });

  it('tells the player when the service ended the running game\'s session', async () => {
    const t = setup();
    await flush();
    t.mock.emit('minecraft:session-ended', { server_code: 'classic', code: 'minecraft_launch_session.revoked', message: 'revoked' });
    expect(t.toasts).toContainEqual(['error', 'Игровая сессия завершена. Перезайдите на сервер через лаунчер.']);
  });

  it.each([
    ['Minecraft client is already running', null, ['info', 'Игра уже запущена']],
    ['fetch manifest: download status 503', 'CDN Tavrolin временно недоступен. Не удалось проверить или скачать файлы клиента.', null],
    ['launch already in progress', 'Не удалось запустить игру', null],
  ])('a refused launch (%s)', async (failure, error, toast) => {
    const t = setup((m) => {
      m.script('LaunchMinecraft', { error: failure });
      m.setDefault('CheckConnectivity', { result: { internet_status: 'online', api_status: 'online', cdn_status: 'offline' } });
    });
    await flush();
    const polls = t.mock.callsOf('GetMinecraftProcessState').length;
    await t.controller.play('classic');
    await flush();
    expect(t.state().launchingCode).toBe('');
    expect(t.state().launch.error).toBe(error);
    if (toast) {
      expect(t.toasts).toContainEqual(toast);
      expect(t.mock.callsOf('GetMinecraftProcessState').length).toBe(polls + 1);
    }
  });

  it('shows a launch error event, keeping the progress, and replaces a network-like one', async () => {
    const t = setup((m) => m.setDefault('CheckConnectivity', { result: noInternet }));
    await flush();
    await t.controller.play('classic');
    t.mock.emit('launch:progress', { progress: 30, cancellable: true });
    t.mock.emit('launch:error', 'manifest signature is invalid');
    expect(t.state()).toMatchObject({ launchingCode: '', launch: { progress: 30, error: 'manifest signature is invalid', cancellable: false } });
    await t.controller.play('classic');
    t.mock.emit('launch:error', 'download mods/a.jar: connection reset');
    await flush();
    expect(t.state().launch.error).toBe('Интернет-соединение потеряно. Не удалось проверить сессию и файлы клиента.');
    await t.controller.play('classic');
    t.mock.emit('launch:error', '');
    expect(t.state().launch.error).toBe('Не удалось начать запуск');
  });

  // A download the network cut while the connection check finds everything up again: the overlay
  // says which download stopped (not "launch error" twice) and «Повторить» runs the launch again.
  it.each([
    ['a coded cut of the files', { message: 'files: download mods/a.jar: connection reset by peer', code: 'launch.error.files', kind: 'temporary_network' },
      'Загрузка файлов клиента прервалась: соединение потеряно. Скачанные файлы сохранены.'],
    ['a coded time-out of the Java runtime', { message: 'java: download runtime: timeout', code: 'launch.error.java', kind: 'timeout' },
      'Загрузка Java прервалась: соединение потеряно. Скачанное сохранено.'],
    ['a bare message during the files stage', 'download mods/a.jar: connection reset',
      'Загрузка файлов клиента прервалась: соединение потеряно. Скачанные файлы сохранены.'],
  ] as const)('a download cut by the network: %s', async (_name, failure, shown) => {
    const t = setup();
    await flush();
    await t.controller.play('classic');
    t.mock.emit('launch:stage', { stage: 'files', code: 'launch.stage.files', message: 'Начинаем скачивать обновление', cancellable: true,
      progress: 0, downloaded_bytes: 0, total_bytes: 2048, speed_bps: 0 });
    t.mock.emit('launch:progress', { progress: 40, downloaded_bytes: 800, total_bytes: 2048 });
    t.mock.emit('launch:error', failure);
    await flush();
    expect(t.state().launchingCode).toBe('');
    expect(t.state().launch).toMatchObject({ error: shown, errorTitle: 'Соединение прервано', cancellable: false, progress: 40 });
    expect(t.state().overlay.present).toBe(true);
    // «Повторить»: the same server's launch runs again from the start
    t.controller.retryLaunch();
    await flush();
    expect(t.mock.callsOf('LaunchMinecraft')).toEqual([['classic'], ['classic']]);
    expect(t.state()).toMatchObject({ launchingCode: 'classic', launch: { error: null, errorTitle: null } });
    // a second press while the new launch runs does nothing
    t.controller.retryLaunch();
    await flush();
    expect(t.mock.callsOf('LaunchMinecraft')).toHaveLength(2);
  });

  it('words a coded launch failure in the page\'s language and keeps the launcher\'s message for an unknown code', async () => {
    const t = setup((m) => m.setDefault('CheckConnectivity', { result: online }));
    await flush();
    await t.controller.play('classic');
    t.mock.emit('launch:error', { message: 'java: bad runtime sha256', code: 'launch.error.java', kind: 'integrity' });
    await flush();
    expect(t.state().launch).toMatchObject({ error: 'Не удалось подготовить Java', errorTitle: null });
    t.controller.setText((key, params) => translate('en', key, params));
    await t.controller.play('classic');
    t.mock.emit('launch:error', { message: 'Клиент Minecraft уже запущен', code: 'launch.error.running', kind: 'other' });
    await flush();
    expect(t.state().launch.error).toBe('The Minecraft client is already running');
    await t.controller.play('classic');
    t.mock.emit('launch:error', { message: 'something new went wrong', code: 'launch.error.future', kind: 'other' });
    await flush();
    expect(t.state().launch.error).toBe('something new went wrong');
  });

  it('stops at a ban, clearing the dismissed one, and cancels through the launcher', async () => {
    const banned: User = { ...sampleUser, project_ban: { id: 7, reason: '', banned_at: '', banned_until: '', banned_by_username: '', active: true } };
    const t = setup((m) => m.script('AuthMe', { result: banned }));
    await flush();
    t.controller.dismissBan(7);
    await t.controller.play('classic');
    expect(t.state()).toMatchObject({ dismissedBanId: null, launchingCode: '', user: { project_ban: { id: 7 } } });
    expect(t.mock.callsOf('LaunchMinecraft')).toHaveLength(0);

    await t.controller.play('classic');
    t.mock.script('CancelMinecraftLaunch', { result: null }, { error: 'no active launch' });
    await t.controller.cancel();
    t.mock.emit('launch:cancelled', 'Скачивание отменено');
    expect(t.state().launchingCode).toBe('');
    expect(t.toasts.pop()).toEqual(['info', 'Скачивание отменено']);
    await t.controller.cancel();
    expect(t.toasts.pop()).toEqual(['error', 'Не удалось отменить запуск']);
  });
});

describe('MainWindowController servers, protocol links and sign-out', () => {
  it('selects the server a protocol request names, case-insensitively, once the list holds it', async () => {
    const t = setup((m) => m.script('ConsumeProtocolOpen', { result: { url: '', target: 'mcl', server_code: 'NEWONE' } }));
    await flush();
    t.controller.setView('settings');
    expect(t.state().selected).toBe('classic');
    t.mock.emit('protocol:open', { url: '', target: 'open', server_code: 'techno' });
    expect(t.state().view).toBe('settings');
    t.mock.emit('protocol:open', { url: '', target: 'MCL', server_code: 'TeChNo' });
    expect(t.state()).toMatchObject({ view: 'servers', selected: 'techno' });
    // the request from the start waits for its server
    t.mock.emit('protocol:open', { url: '', target: 'mcl', server_code: 'NewOne' });
    t.mock.setDefault('GetServers', { result: [...sampleServers, { ...sampleServers[0]!, id: 3, code: 'newone', name: 'New' }] });
    await t.controller.loadServers(true);
    expect(t.state().selected).toBe('newone');
  });

  it('keeps the list on a failed reload and shows the error only for an empty list', async () => {
    const t = setup((m) => m.setDefault('GetServers', { error: 'dial tcp: connection refused' }));
    await t.controller.loadServers(true);
    expect(t.state()).toMatchObject({ error: '', loading: false });
    expect(t.state().servers).toHaveLength(2);

    const empty = setup((m) => m.setDefault('GetServers', { error: 'dial tcp: connection refused' }));
    empty.mock.setDefault('GetServers', { result: [] });
    await empty.controller.loadServers(true);
    empty.mock.setDefault('GetServers', { error: 'dial tcp: connection refused' });
    const reload = empty.controller.loadServers(false);
    expect(empty.state().loading).toBe(true);
    await reload;
    expect(empty.state()).toMatchObject({ loading: false, error: 'Не удалось загрузить список серверов' });
    expect(empty.mock.callsOf('CheckConnectivity')).toHaveLength(1);
  });

  it('signs out without reloading the page, or reports a failed sign-out and stays', async () => {
    const t = setup((m) => m.script('AuthLogout', { error: 'boom' }));
    await t.controller.logout();
    expect(t.toasts.pop()).toEqual(['error', 'Не удалось выйти из аккаунта']);
    expect(t.state().user).not.toBeNull();
    t.controller.dismissBan(7);
    await t.controller.logout();
    expect(t.state()).toMatchObject({ user: null, dismissedBanId: null });
  });
});

describe('MainWindowController game end', () => {
  const started = { running: true, pid: 4242, server_code: 'classic', started_at: '2025-03-14T06:26:53Z', behavior: 'default', external: false };
  const ended = { running: false, pid: 0, server_code: '', external: false };

  it('offers the console on the page of the game started last, also after it ends', async () => {
    const t = setup();
    await flush();
    expect(t.state().consoleServer).toBe('');
    t.mock.emit('minecraft:started', started);
    expect(t.state().consoleServer).toBe('classic');
    t.mock.emit('minecraft:exited', { ...ended, exitCode: 0, signal: 0, durationMs: 3_600_000, logName: 'l.log' });
    await flush();
    expect(t.state()).toMatchObject({ consoleServer: 'classic', crash: null });
    expect(t.toasts.pop()).toEqual(['info', 'Игра закрыта']);
    // another launcher's game is no console of this one
    t.mock.emit('minecraft:started', { ...started, server_code: '', external: true });
    expect(t.state().consoleServer).toBe('classic');
  });

  it('shows the crash help for a failed game, with the console\'s last lines and the known cause', async () => {
    const t = setup((m) =>
      m.setDefault('GetMinecraftConsole', {
        result: {
          gameId: 'game-1',
          serverCode: 'classic',
          firstSeq: 0,
          running: false,
          logName: 'l.log',
          lines: [
            { text: '[12:00:00] [main/INFO]: Loading Minecraft 1.20.1', stream: 'out' },
            { text: 'java.lang.OutOfMemoryError: Java heap space', stream: 'err' },
          ],
        },
      }),
    );
    await flush();
    t.mock.emit('minecraft:started', started);
    t.mock.emit('minecraft:exited', { ...ended, exitCode: 1, signal: 0, durationMs: 12_000, logName: 'l.log', crashReport: 'crash-1.txt' });
    await flush();
    const crash = t.state().crash;
    expect(crash).toMatchObject({ serverCode: 'classic', crashReport: 'crash-1.txt', diagnosis: { id: 'outOfMemory', action: 'clientSettings' } });
    expect(crash?.lines).toEqual(['[12:00:00] [main/INFO]: Loading Minecraft 1.20.1', 'java.lang.OutOfMemoryError: Java heap space']);
    // the crash help replaces the plain notice
    expect(t.toasts).toEqual([]);
    t.controller.dismissCrash();
    expect(t.state().crash).toBeNull();
  });

  it('still helps when the console cannot be read', async () => {
    const t = setup((m) => m.setDefault('GetMinecraftConsole', { error: 'boom' }));
    await flush();
    t.mock.emit('minecraft:started', started);
    t.mock.emit('minecraft:exited', { ...ended, exitCode: null, signal: 9, signalName: 'KILL', durationMs: 50_000 });
    await flush();
    expect(t.state().crash).toMatchObject({ serverCode: 'classic', lines: [], diagnosis: null });
  });
});
