import { describe, expect, it } from 'vitest';
import type { ConnectivityStatus, Server } from '../bridge/types';
import { connectionText } from '../components/connection';
import { overlayTexts } from './LaunchOverlay';
import type { PlayButtonKind } from './launchLogic';
import {
  applyProgress,
  applyStage,
  connectivityProblem,
  createPlayActivation,
  idleLaunch,
  idleProcess,
  isNetworkLike,
  networkFailureText,
  normaliseProcess,
  playButton,
  protocolServerCode,
} from './launchLogic';

const c = (internet: string, api: string, cdn: string) =>
  ({ internet_status: internet, api_status: api, cdn_status: cdn }) as ConnectivityStatus;

describe('connectivity status, overlay text and launch failure texts', () => {
  it.each([
    // record, status, indicator text, session text, files text, general text
    [c('offline', 'unknown', 'unknown'), 'internet-offline', 'Нет интернет-соединения',
      'Интернет-соединение потеряно. Не удалось проверить сессию.',
      'Интернет-соединение потеряно. Не удалось проверить файлы клиента.',
      'Интернет-соединение потеряно. Не удалось проверить сессию и файлы клиента.'],
    [c('online', 'offline', 'offline'), 'project-unavailable', 'Сервисы Tavrolin недоступны',
      'Сервисы Tavrolin временно недоступны. Не удалось проверить сессию и файлы клиента.',
      'Сервисы Tavrolin временно недоступны. Не удалось проверить сессию и файлы клиента.',
      'Сервисы Tavrolin временно недоступны. Не удалось проверить сессию и файлы клиента.'],
    [c('online', 'offline', 'online'), 'project-unavailable', 'API Tavrolin недоступен',
      'API Tavrolin временно недоступен. Не удалось проверить сессию.',
      'API Tavrolin временно недоступен. Не удалось проверить сессию.',
      'API Tavrolin временно недоступен. Не удалось проверить сессию.'],
    [c('online', 'unknown', 'offline'), 'project-unavailable', 'CDN Tavrolin недоступен',
      'CDN Tavrolin временно недоступен. Не удалось проверить или скачать файлы клиента.',
      'CDN Tavrolin временно недоступен. Не удалось проверить или скачать файлы клиента.',
      'CDN Tavrolin временно недоступен. Не удалось проверить или скачать файлы клиента.'],
    [c('online', 'online', 'online'), null, '', 'Ошибка запуска', 'Ошибка запуска', 'Ошибка запуска'],
    // unknown internet is not a known problem, even with the services down
    [c('unknown', 'offline', 'offline'), null, '', 'Ошибка запуска', 'Ошибка запуска', 'Ошибка запуска'],
  ] as const)('%o', (record, status, indicator, session, files, general) => {
    expect(connectivityProblem(record)).toBe(status);
    expect(connectionText(status, record)).toBe(indicator);
    expect(networkFailureText(record, 'session')).toBe(session);
    expect(networkFailureText(record, 'files')).toBe(files);
    expect(networkFailureText(record, 'general')).toBe(general);
  });

  it('shows "restored" whatever the record, and nothing without a record', () => {
    expect(connectionText('restored', null)).toBe('Подключение восстановлено');
    expect(connectivityProblem(null)).toBeNull();
    expect(networkFailureText(null, 'files')).toBe('Ошибка запуска');
  });
});

describe('network-like failures', () => {
  it.each([
    ['Get "https://api": dial tcp 10.0.0.1:443: connect: connection refused', true],
    ['lookup api.tavrolin.example: no such host', true],
    ['fetch manifest: status 502', true],
    ['Client.Timeout exceeded while awaiting headers', true],
    ['TypeError: Failed to fetch', true],
    ['download status 404 for mods/a.jar', true],
    ['resource temporarily unavailable', true],
    ['launcher session revoked or expired', false],
    ['manifest signature is invalid', false],
    ['Minecraft client is already running', false],
    ['', false],
  ])('%s → %s', (text, expected) => {
    expect(isNetworkLike(new Error(text))).toBe(expected);
    expect(isNetworkLike(text)).toBe(expected);
  });
});

const server = (code: string, status: string): Server => ({
  id: 1, game: 'minecraft', code, name: code, presentation: null, version: '1.20.1',
  online: 1, max_online: 10, top_online: 5, last_status: status,
});

describe('play button precedence', () => {
  const running = { ...idleProcess, running: true };
  const cancellable = { ...idleLaunch, cancellable: true };
  it.each([
    // page's server, launching code, launch record, process, expected kind, enabled
    [server('a', 'online'), 'a', cancellable, idleProcess, 'cancel', true],
    [server('a', 'online'), 'a', idleLaunch, idleProcess, 'cancel', false],
    // cancel wins over a running game for the launching server
    [server('a', 'online'), 'a', cancellable, running, 'cancel', true],
    [server('b', 'online'), 'a', cancellable, idleProcess, 'launching', false],
    [server('b', 'online'), 'a', cancellable, running, 'launching', false],
    [server('a', 'online'), '', idleLaunch, running, 'gameRunning', false],
    [server('a', 'online'), '', idleLaunch, idleProcess, 'play', true],
    [server('a', 'offline'), '', idleLaunch, idleProcess, 'play', false],
    [server('a', 'maintenance'), '', idleLaunch, idleProcess, 'play', false],
  ] as const)('%#: %s', (s, launching, launch, process, kind, enabled) => {
    expect(playButton(s, launching, launch, process)).toEqual({ kind, enabled });
  });
});

describe('launch events and the overlay', () => {
  it('takes a stage whole, keeps the remembered speed, and lets progress replace only well-typed fields', () => {
    let s = applyStage(3 * 1024 * 1024, {
      stage: 'files', message: 'Начинаем скачивать обновление', cancellable: true,
      progress: 0, downloaded_bytes: 0, total_bytes: 100 * 1024 * 1024, speed_bps: 0,
    });
    expect(s).toMatchObject({ stage: 'files', progress: 0, totalBytes: 104857600, cancellable: true, speedBps: 3145728, error: null });
    s = applyProgress({ ...s, error: 'old' }, { progress: 50, downloaded_bytes: 52428800, message: 'Загрузка файлов: 1 из 2' });
    expect(s).toMatchObject({ progress: 50, downloadedBytes: 52428800, cancellable: true, error: null });
    s = applyProgress(s, { progress: 'x', cancellable: false, current_file: 7 } as never);
    expect(s).toMatchObject({ progress: 50, cancellable: false, currentFile: null });
    // a stage without progress keys clears them
    expect(applyStage(0, { stage: 'cleanup', message: 'Удаляем лишние файлы клиента', cancellable: false })).toMatchObject({
      progress: null, downloadedBytes: null, speedBps: null, cancellable: false,
    });
  });

  it.each([
    [{ ...idleLaunch }, 0, { title: 'Загрузка клиента', message: 'Подготовка...', percent: '', bytes: '', speed: '', indeterminate: true }],
    [{ ...idleLaunch, message: 'Загрузка файлов: 3 из 9', progress: 42.6, downloadedBytes: 5 * 1048576, totalBytes: 12 * 1048576, speedBps: 0 }, 1536,
      { title: 'Загрузка клиента', message: 'Загрузка файлов: 3 из 9', percent: '43%', bytes: '5.00 МБ / 12.0 МБ', speed: '1.50 КБ/с', indeterminate: false }],
    [{ ...idleLaunch, progress: 40, error: 'Ошибка запуска', downloadedBytes: 1, totalBytes: 2 }, 100,
      { title: 'Ошибка запуска', message: 'Ошибка запуска', percent: '', bytes: '', speed: '', indeterminate: false }],
  ])('%#', (launch, lastSpeed, expected) => {
    expect(overlayTexts(launch, lastSpeed)).toEqual(expected);
  });
});

describe('game process state and protocol requests', () => {
  it.each([
    [{ running: 1, pid: 12.5, server_code: 5, external: 'yes' }, { running: true, pid: 0, server_code: '5', external: true, behavior: 'default' }],
    [{ running: true, pid: 4242, server_code: 'classic', started_at: '2025-03-14T06:26:53Z', behavior: 'tray' },
      { running: true, pid: 4242, server_code: 'classic', started_at: '2025-03-14T06:26:53Z', behavior: 'tray', external: false }],
    [null, idleProcess],
  ])('%#', (raw, expected) => {
    expect(normaliseProcess(raw)).toMatchObject(expected);
  });

  it.each([
    [{ url: '', target: ' MCL ', server_code: 'Survival' }, 'Survival'],
    [{ url: '', target: 'mcl', server_code: '  ' }, null],
    [{ url: '', target: 'open', server_code: 'survival' }, null],
    [{ url: '', target: 'mcl25565', server_code: 'x' }, null],
    [null, null],
  ])('%#', (request, expected) => {
    expect(protocolServerCode(request)).toBe(expected);
  });
});

describe('play button activation', () => {
  it.each([
    { name: 'a double click on Play', clicks: [['play', 1], ['cancel', 2]], acts: [true, false] },
    { name: 'a triple click on Play', clicks: [['play', 1], ['cancel', 2], ['cancel', 3]], acts: [true, false, false] },
    { name: 'a double click begun on Cancel', clicks: [['cancel', 1], ['cancel', 2]], acts: [true, true] },
    { name: 'a later single click on Cancel', clicks: [['play', 1], ['cancel', 2], ['cancel', 1]], acts: [true, false, true] },
    { name: 'the keyboard', clicks: [['play', 0], ['cancel', 0]], acts: [true, true] },
  ] as { name: string; clicks: [PlayButtonKind, number][]; acts: boolean[] }[])('$name', ({ clicks, acts }) => {
    const accept = createPlayActivation();
    expect(clicks.map(([kind, detail]) => accept(kind, detail))).toEqual(acts);
  });
});
