import { describe, expect, it } from 'vitest';
import type { ConnectivityStatus, Server } from '../bridge/types';
import { connectionText } from '../components/connection';
import { overlayTexts, stepText } from './LaunchOverlay';
import type { PlayButtonKind } from './launchLogic';
import {
  applyProgress,
  applyStage,
  connectivityProblem,
  createPlayActivation,
  cutStep,
  failedStage,
  idleLaunch,
  idleProcess,
  isNetworkFailure,
  isNetworkLike,
  launchFailure,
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
    // nothing down: the caller says which step the connection cut short
    [c('online', 'online', 'online'), null, '', null, null, null],
    // unknown internet is not a known problem, even with the services down
    [c('unknown', 'offline', 'offline'), null, '', null, null, null],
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
    expect(networkFailureText(null, 'files')).toBeNull();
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
    [{ ...idleLaunch }, 0, { title: 'Загрузка клиента', message: 'Подготовка...', percent: '', bytes: '', speed: '', eta: '', indeterminate: true }],
    [{ ...idleLaunch, message: 'Загрузка файлов: 3 из 9', progress: 42.6, downloadedBytes: 5 * 1048576, totalBytes: 12 * 1048576, speedBps: 0 }, 1536,
      { title: 'Загрузка клиента', message: 'Загрузка файлов: 3 из 9', percent: '43%', bytes: '5.00 МБ / 12.0 МБ', speed: '1.50 КБ/с',
        eta: 'осталось 1 ч 20 мин', indeterminate: false }],
    [{ ...idleLaunch, progress: 40, error: 'Ошибка запуска', downloadedBytes: 1, totalBytes: 2 }, 100,
      { title: 'Ошибка запуска', message: 'Ошибка запуска', percent: '', bytes: '', speed: '', eta: '', indeterminate: false }],
    [{ ...idleLaunch, progress: 40, error: 'Загрузка файлов клиента прервалась', errorTitle: 'Соединение прервано' }, 100,
      { title: 'Соединение прервано', message: 'Загрузка файлов клиента прервалась', percent: '', bytes: '', speed: '', eta: '', indeterminate: false }],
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

// The overlay words every stage and download line by its code, in the player's language; the
// launcher's own sentence stands in for a code the page does not know.
describe('the overlay in the player\'s language', () => {
  const MB = 1024 * 1024;
  const stage = (payload: Parameters<typeof applyStage>[1]) => applyStage(0, payload);

  it('shows the Java stage\'s bytes and percent from its start, then its download with the time left', () => {
    let s = stage({ stage: 'java', code: 'launch.stage.java', message: 'Подготавливаем Java', cancellable: true,
      progress: 0, downloaded_bytes: 0, total_bytes: 40 * MB });
    expect(overlayTexts(s, 0, 'en')).toMatchObject({ message: 'Preparing Java', percent: '0%', bytes: '0 B / 40.0 MB', indeterminate: false });
    s = applyProgress(s, { code: 'launch.progress.java', message: 'Скачиваем Java Runtime', progress: 25,
      downloaded_bytes: 10 * MB, total_bytes: 40 * MB, speed_bps: 2 * MB });
    expect(overlayTexts(s, 0, 'en')).toMatchObject({ message: 'Downloading the Java runtime', percent: '25%',
      bytes: '10.0 MB / 40.0 MB', speed: '2.00 MB/s', eta: '15 s left' });
    expect(overlayTexts(s, 0, 'ru')).toMatchObject({ message: 'Скачиваем Java Runtime', bytes: '10.0 МБ / 40.0 МБ', eta: 'осталось 15 с' });
  });

  it.each([
    ['a stage', { code: 'launch.stage.cleanup', message: 'Удаляем лишние файлы клиента' }, 'Removing stray client files', 'Удаляем лишние файлы клиента'],
    ['a file of many', { code: 'launch.progress.files', message: 'Загрузка файлов: 3 из 9', fileIndex: 3, fileCount: 9 },
      'Downloading files: 3 of 9', 'Загрузка файлов: 3 из 9'],
    ['a file line without its numbers', { code: 'launch.progress.files', message: 'Загрузка файлов: 3 из 9' },
      'Загрузка файлов: 3 из 9', 'Загрузка файлов: 3 из 9'],
    ['the files done, one', { code: 'launch.progress.filesDone', message: 'Скачано 1 файлов', fileCount: 1 }, 'Downloaded 1 file', 'Скачан 1 файл'],
    ['the files done, a few', { code: 'launch.progress.filesDone', message: 'Скачано 4 файлов', fileCount: 4 }, 'Downloaded 4 files', 'Скачано 4 файла'],
    ['an unknown code', { code: 'launch.stage.someday', message: 'Новый этап' }, 'Новый этап', 'Новый этап'],
    ['a code named like an object member', { code: 'constructor', message: 'Этап' }, 'Этап', 'Этап'],
    ['no code: the launcher\'s sentence', { message: 'Запускаем игру' }, 'Запускаем игру', 'Запускаем игру'],
  ])('%s', (_name, fields, inEnglish, inRussian) => {
    const launch = { ...idleLaunch, ...fields };
    expect(stepText(launch, 'en')).toBe(inEnglish);
    expect(stepText(launch, 'ru')).toBe(inRussian);
  });

  it('a progress line without a code is not worded by the stage\'s code', () => {
    const s = applyProgress(stage({ stage: 'files', code: 'launch.stage.files', message: 'Начинаем скачивать обновление', cancellable: true }),
      { message: 'Загрузка файлов: 1 из 2' });
    expect(stepText(s, 'en')).toBe('Загрузка файлов: 1 из 2');
  });
});

describe('launch failures', () => {
  it.each([
    ['a bare message', 'download mods/a.jar: connection reset', { message: 'download mods/a.jar: connection reset', code: '', kind: '' }, 'files', 'files', true],
    ['a coded cut download', { message: 'files: GET /a: reset', code: 'launch.error.files', kind: 'temporary_network' },
      { message: 'files: GET /a: reset', code: 'launch.error.files', kind: 'temporary_network' }, 'scan', 'files', true],
    ['a coded failure that is not the network\'s', { message: 'java: bad runtime sha256', code: 'launch.error.java', kind: 'integrity' },
      { message: 'java: bad runtime sha256', code: 'launch.error.java', kind: 'integrity' }, 'files', 'java', false],
    ['a timed-out manifest', { message: 'fetch manifest: timeout', code: 'launch.error.manifest', kind: 'timeout' },
      { message: 'fetch manifest: timeout', code: 'launch.error.manifest', kind: 'timeout' }, null, 'manifest', true],
    ['nothing usable', 42, { message: '', code: '', kind: '' }, 'launch', 'launch', false],
  ] as const)('%s', (_name, payload, failure, current, stageName, network) => {
    const f = launchFailure(payload as never);
    expect(f).toEqual(failure);
    expect(failedStage(f, current)).toBe(stageName);
    expect(isNetworkFailure(f)).toBe(network);
  });

  it.each([
    ['manifest', 'manifest'], ['java', 'java'], ['bootstrap', 'bootstrap'], ['files', 'files'], ['scan', 'files'],
    ['classpath', 'general'], ['', 'general'],
  ] as const)('a cut during %s is told as %s', (stageName, step) => {
    expect(cutStep(stageName)).toBe(step);
  });
});
