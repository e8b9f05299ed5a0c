import type { ErrorKind } from '../bridge/errors';
import { LauncherError } from '../bridge/errors';
import { isEventName, isOperationName } from '../bridge/names';
import type {
  ConnectivityStatus,
  InstallState,
  LauncherSettings,
  OpName,
  Server,
  TavrolinBridge,
  User,
} from '../bridge/types';

/**
 * One scripted answer of an operation: a result, an error message, an optional delay, and an
 * optional gate that holds the answer back until the test releases it.
 */
/** A failed call as the launcher settles it: its message, or the whole `{message, kind, code?, retryAfterMs?}`. */
export type StepError = string | { message: string; kind?: ErrorKind; code?: string; retryAfterMs?: number };

export interface Step {
  result?: unknown;
  error?: StepError;
  delayMs?: number;
  gate?: string;
}

export type Handler = (...args: unknown[]) => unknown;

/** The rejection the launcher's bridge gives a failed call. */
export function failure(error: StepError): LauncherError {
  if (typeof error === 'string') return new LauncherError(error);
  return new LauncherError(error.message, error.kind ?? 'other', error.code, error.retryAfterMs);
}

export interface MockCall {
  op: string;
  args: unknown[];
  at: number;
}

interface Gate {
  promise: Promise<void>;
  release: () => void;
}

export const sampleUser: User = {
  id: 7,
  uuid: '2f1d0c9e-6a4b-4c1e-9d55-1a2b3c4d5e6f',
  username: 'Steve',
  email: 'steve@example.org',
  balance: 0,
  minecraft_textures: null,
  project_ban: null,
  ecosystem_ban: null,
};

export const sampleServers: Server[] = [
  {
    id: 1,
    game: 'minecraft',
    code: 'classic',
    name: 'Classic',
    presentation: {
      summary: { title: 'Выживание без приватов', meta: 'Ванильный мир с экономикой' },
      description: 'Классическое выживание: общий мир, торговля между игроками и еженедельные события.',
      highlights: ['Карта 10 000 × 10 000', 'Торговые площади у спавна', 'Голосовой чат'],
      client_mods: [
        { name: 'Sodium', version: '0.5.3', description: 'Быстрая отрисовка мира.' },
        { name: 'Simple Voice Chat', version: '2.4.27', description: 'Голосовой чат рядом с игроками.' },
      ],
      server_mods: [],
    },
    version: '1.20.1',
    online: 12,
    max_online: 100,
    top_online: 64,
    last_status: 'online',
  },
  {
    id: 2,
    game: 'minecraft',
    code: 'techno',
    name: 'Techno',
    presentation: null,
    version: '1.12.2',
    online: 0,
    max_online: 60,
    top_online: 40,
    last_status: 'offline',
  },
];

export const sampleInstallState: InstallState = {
  needs_setup: true,
  install_directory: 'C:\\Users\\Player\\AppData\\Roaming\\.tavrolin',
  already_installed: false,
  current_exe: 'C:\\Users\\Player\\Downloads\\Tavrolin.exe',
  target_exe: 'C:\\Users\\Player\\AppData\\Roaming\\.tavrolin\\Tavrolin.exe',
  launch_dir: 'C:\\Users\\Player\\Downloads',
  source_shortcut_path: 'C:\\Users\\Player\\Downloads\\Tavrolin.lnk',
  desktop_shortcut_path: 'C:\\Users\\Player\\Desktop\\Tavrolin.lnk',
  start_menu_shortcut_path: 'C:\\Users\\Player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrolin.lnk',
  can_create_source_shortcut: true,
};

const online: ConnectivityStatus = { internet_status: 'online', api_status: 'online', cdn_status: 'online' };

/** An in-memory launcher behind a window.tavrolin-shaped object, driven by tests and by `npm run dev`. */
export class MockLauncher {
  readonly calls: MockCall[] = [];
  readonly runtimeCalls: MockCall[] = [];
  readonly openedUrls: string[] = [];
  settings: LauncherSettings = { theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' };
  user: User | null = null;
  maximised = false;
  /** The window manager leaves the window as it is (a window of fixed size). */
  maximiseRefused = false;
  alwaysOnTop = false;
  quitRequested = false;
  /** Makes runtime.openURL reject, as when no system browser can be started. */
  openURLFails = false;
  dragRequests = 0;
  readonly bridge: TavrolinBridge;

  private readonly queues = new Map<string, Step[]>();
  private readonly defaults = new Map<string, Step | Handler>();
  private readonly removed = new Set<string>();
  private readonly listeners = new Map<string, Set<(payload?: unknown) => void>>();
  private readonly gates = new Map<string, Gate>();

  constructor() {
    this.installDefaults();
    const app = new Proxy({} as Record<string, (...args: unknown[]) => Promise<unknown>>, {
      get: (_target, prop) => {
        // only names the typed bridge declares exist, as only those are bound by the launcher
        if (typeof prop !== 'string' || !isOperationName(prop) || this.removed.has(prop)) return undefined;
        return (...args: unknown[]) => this.invoke(prop, args);
      },
    });
    const logRuntime = (op: string, args: unknown[]) => this.runtimeCalls.push({ op, args, at: Date.now() });
    this.bridge = {
      app,
      runtime: {
        openURL: (url) => {
          logRuntime('openURL', [url]);
          if (this.openURLFails) return Promise.reject(new Error('open url: no browser'));
          this.openedUrls.push(url);
          return Promise.resolve();
        },
        on: (event, cb) => {
          let set = this.listeners.get(event);
          if (!set) {
            set = new Set();
            this.listeners.set(event, set);
          }
          set.add(cb);
          return () => {
            set.delete(cb);
          };
        },
        quit: () => {
          logRuntime('quit', []);
          this.quitRequested = true;
        },
        isMaximised: () => Promise.resolve(this.maximised),
        maximise: () => {
          logRuntime('maximise', []);
          if (!this.maximiseRefused) this.maximised = true;
        },
        minimise: () => logRuntime('minimise', []),
        setAlwaysOnTop: (on) => {
          logRuntime('setAlwaysOnTop', [on]);
          this.alwaysOnTop = on;
        },
        show: () => logRuntime('show', []),
        unmaximise: () => {
          logRuntime('unmaximise', []);
          this.maximised = false;
        },
        unminimise: () => logRuntime('unminimise', []),
        startDrag: () => {
          logRuntime('startDrag', []);
          this.dragRequests++;
        },
      },
    };
  }

  /** Queues answers for the next calls of an operation, used once each in order. */
  script(op: OpName, ...steps: Step[]): this {
    const queue = this.queues.get(op) ?? [];
    queue.push(...steps);
    this.queues.set(op, queue);
    return this;
  }

  /** Sets the answer used whenever no scripted step is queued. */
  setDefault(op: OpName, answer: Step | Handler): this {
    this.defaults.set(op, answer);
    this.removed.delete(op);
    return this;
  }

  /** Makes an operation absent from the bridge. */
  remove(op: OpName): this {
    this.removed.add(op);
    return this;
  }

  emit(event: string, payload?: unknown): void {
    if (!isEventName(event)) throw new Error(`the launcher sends no event ${event}`);
    for (const cb of [...(this.listeners.get(event) ?? [])]) {
      if (payload === undefined) cb();
      else cb(payload);
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  release(gate: string): void {
    this.gate(gate).release();
  }

  callsOf(op: OpName): unknown[][] {
    return this.calls.filter((c) => c.op === op).map((c) => c.args);
  }

  private gate(name: string): Gate {
    let gate = this.gates.get(name);
    if (!gate) {
      let release = () => undefined as void;
      const promise = new Promise<void>((resolve) => {
        release = resolve;
      });
      gate = { promise, release };
      this.gates.set(name, gate);
    }
    return gate;
  }

  private async invoke(op: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ op, args, at: Date.now() });
    const queued = this.queues.get(op)?.shift();
    const answer = queued ?? this.defaults.get(op);
    if (answer === undefined) throw new Error(`mock launcher has no answer for ${op}`);
    if (typeof answer === 'function') return answer(...args);
    if (answer.gate) await this.gate(answer.gate).promise;
    if (answer.delayMs && answer.delayMs > 0) {
      await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
    }
    if (answer.error !== undefined) throw failure(answer.error);
    return answer.result ?? null;
  }

  private installDefaults(): void {
    const ok = (result: unknown = null): Step => ({ result });
    this.setDefault('GetLauncherSettings', () => ({ ...this.settings }));
    this.setDefault('SaveLauncherSettings', (s) => {
      this.settings = { ...(s as LauncherSettings) };
      this.emit('launcher:settings-changed', { ...this.settings });
      return { ...this.settings };
    });
    this.setDefault('ResetLauncherSettings', () => {
      this.settings = { theme: 'dark', language: 'ru', developerMode: false, gameLaunchBehavior: 'default' };
      this.emit('launcher:settings-changed', { ...this.settings });
      return { ...this.settings };
    });
    this.setDefault('GetLauncherVersion', ok('1.0.31'));
    this.setDefault('LogFrontend', ok());
    this.setDefault('ShowMainWindow', ok());
    this.setDefault('ShowUpdateWindow', ok());
    this.setDefault('ShowInstallWindow', ok());
    this.setDefault('GetLauncherInstallState', ok({ ...sampleInstallState, needs_setup: false, already_installed: true }));
    this.setDefault('ChooseLauncherInstallDirectory', (current) => current);
    this.setDefault('CompleteLauncherInstall', ok());
    this.setDefault('CheckConnectivity', ok(online));
    this.setDefault('CheckLauncherUpdate', ok({ current_version: '1.0.31', latest_version: '1.0.31', update_available: false }));
    this.setDefault('ApplyLauncherUpdate', ok());
    this.setDefault('ConfirmLauncherHealth', ok());
    this.setDefault('AuthMe', () => {
      if (!this.user) throw failure({ message: 'no stored session', kind: 'not_found', code: 'no_stored_session' });
      return this.user;
    });
    this.setDefault('AuthCheckSession', () => this.user !== null);
    this.setDefault('AuthLogin', () => {
      this.user = sampleUser;
      this.emit('auth:success');
      return { success: true, mfa_required: false, user: sampleUser };
    });
    this.setDefault('AuthVerifyMFA', () => {
      this.user = sampleUser;
      this.emit('auth:success');
      return { success: true, mfa_required: false, user: sampleUser };
    });
    this.setDefault('AuthRenewRecoveryCodes', () => ({
      recovery_codes: Array.from({ length: 10 }, (_, i) => `CODE${i}-${String(10000 + i * 7919).slice(0, 5)}`),
    }));
    this.setDefault('AuthCompleteRecoveryRenewal', () => {
      this.user = sampleUser;
      this.emit('auth:success');
      return sampleUser;
    });
    this.setDefault('AuthStartTavrolinID', ok({ authorization_url: 'http://127.0.0.1:3004/oauth/authorize?client_id=launcher', expires_in: 300 }));
    this.setDefault('AuthPollTavrolinID', ok({ status: 'pending' }));
    this.setDefault('AuthCancelTavrolinID', ok());
    this.setDefault('AuthLogout', () => {
      this.user = null;
      this.emit('auth:logout');
      return null;
    });
    this.setDefault('GetServers', ok(sampleServers));
    this.setDefault('GetMinecraftProcessState', ok({ running: false, pid: 0, server_code: '', external: false }));
    this.setDefault('ConsumeProtocolOpen', ok(null));
    this.setDefault('LaunchMinecraft', ok());
    this.setDefault('CancelMinecraftLaunch', { error: 'no active launch' });
    this.setDefault('GetClientSettings', (code) => ({ serverCode: code, memoryMb: 4096, fullscreen: false, autoConnect: true }));
    this.setDefault('SaveClientSettings', (_code, s) => s);
    this.setDefault('GetMemoryLimits', ok({ totalMemoryMb: 16384, recommendedMemoryMb: 4096, minimumMemoryMb: 2048, maximumMemoryMb: 12288, sliderStepMb: 256 }));
    this.setDefault('OpenClientFolder', ok());
    this.setDefault('GetMinecraftConsole', ok(null));
    this.setDefault('OpenMinecraftGameLog', ok());
    this.setDefault('OpenMinecraftCrashReport', { error: 'the last game wrote no crash report' });
    this.setDefault('OpenLauncherDataFolder', ok());
    this.setDefault('OpenLauncherLogsFolder', ok());
    this.setDefault('ExportDiagnostics', ok({ path: 'C:\\diagnostics.zip', fileCount: 3, totalBytes: 1024 }));
    this.setDefault('VerifyMinecraftClient', { error: 'not scripted' });
    this.setDefault('RepairMinecraftClient', { error: 'not scripted' });
  }
}

const MB = 1024 * 1024;

/**
 * A launch as the launcher reports it: the stages, a download with progress, then the game's start
 * (or the given failure). Cancelling during the download ends it with "launch:cancelled".
 */
export function scriptLaunch(
  mock: MockLauncher,
  options: { failWith?: string | { message: string; code?: string; kind?: string }; stepMs?: number } = {},
): void {
  const step = options.stepMs ?? 350;
  let cancel: (() => void) | null = null;
  mock.setDefault('LaunchMinecraft', (code) => {
    const total = 96 * MB;
    const events: Array<[string, unknown]> = [
      ['launch:stage', { stage: 'manifest', code: 'launch.stage.manifest', message: 'Проверяем наличие обновлений клиента', cancellable: false }],
      ['launch:stage', { stage: 'java', code: 'launch.stage.java', message: 'Подготавливаем Java', cancellable: true, progress: 0, downloaded_bytes: 0, total_bytes: 40 * MB }],
      ['launch:progress', { code: 'launch.progress.java', message: 'Скачиваем Java Runtime', progress: 50, speed_bps: 8 * MB, downloaded_bytes: 20 * MB, total_bytes: 40 * MB, current_file: `runtime/${String(code)}`, cancellable: true }],
      ['launch:stage', { stage: 'scan', code: 'launch.stage.scan', message: 'Проверяем актуальность клиента', cancellable: true }],
      ['launch:stage', { stage: 'files', code: 'launch.stage.files', message: 'Начинаем скачивать обновление', cancellable: true, progress: 0, downloaded_bytes: 0, total_bytes: total, speed_bps: 0 }],
    ];
    for (let i = 1; i <= 8; i++) {
      const done = Math.round((total * i) / 8);
      events.push(['launch:progress', {
        progress: Math.floor((done * 100) / total),
        code: 'launch.progress.files',
        message: `Загрузка файлов: ${i * 40} из 320`,
        file_index: i * 40,
        file_count: 320,
        speed_bps: 7.5 * MB,
        downloaded_bytes: done,
        total_bytes: total,
        current_file: `mods/file-${i}.jar`,
        cancellable: true,
      }]);
    }
    if (options.failWith) {
      events.push(['launch:error', options.failWith]);
    } else {
      events.push(
        ['launch:stage', { stage: 'cleanup', code: 'launch.stage.cleanup', message: 'Удаляем лишние файлы клиента', cancellable: false }],
        ['launch:stage', { stage: 'classpath', code: 'launch.stage.classpath', message: 'Собираем параметры запуска', cancellable: false }],
        ['launch:stage', { stage: 'launch', code: 'launch.stage.launch', message: 'Запускаем игру', cancellable: false, progress: 100 }],
        ['minecraft:started', { running: true, pid: 4242, server_code: code, started_at: '2025-03-14T06:26:53Z', behavior: 'default', external: false }],
        ['launch:done', undefined],
      );
    }
    let index = 0;
    const timer = setInterval(() => {
      const next = events[index++];
      if (!next) {
        clearInterval(timer);
        cancel = null;
        return;
      }
      if (next[0] === 'minecraft:started') {
        mock.setDefault('GetMinecraftProcessState', { result: next[1] });
      }
      mock.emit(next[0], next[1]);
    }, step);
    cancel = () => {
      clearInterval(timer);
      cancel = null;
      mock.emit('launch:cancelled', 'Скачивание отменено');
    };
    return null;
  });
  mock.setDefault('CancelMinecraftLaunch', () => {
    if (!cancel) throw new Error('no active launch');
    cancel();
    return null;
  });
}

/** A running game's console: ordinary log lines of every level, then one line more every 300 ms. */
export function scriptConsole(mock: MockLauncher): void {
  const lines = [
    '[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7',
    '[12:00:01] [main/INFO]: Setting user: Steve',
    '[12:00:02] [Render thread/INFO]: Backend library: LWJGL version 3.3.1',
    '[12:00:03] [Render thread/WARN]: Missing sound for event: minecraft:item.goat_horn.play',
    '[12:00:04] [Render thread/ERROR]: Failed to load texture: tavrolin:textures/gui/logo.png',
    'java.io.FileNotFoundException: tavrolin:textures/gui/logo.png',
    '	at net.minecraft.class_3300.method_14486(class_3300.java:42)',
    '[12:00:05] [Render thread/INFO]: Connecting to play.tavrolin.net, 25565',
  ].map((text, i) => ({ text, stream: i === 5 || i === 6 ? 'err' : 'out' }));
  let next = lines.length;
  mock.setDefault('GetMinecraftConsole', () => ({
    gameId: 'game-1',
    serverCode: 'classic',
    firstSeq: 0,
    lines: [...lines],
    running: true,
    logName: 'launch-1.log',
  }));
  setInterval(() => {
    const line = { text: `[12:01:${String(next % 60).padStart(2, '0')}] [Server thread/INFO]: Saving chunks, tick ${next}`, stream: 'out' };
    lines.push(line);
    mock.emit('minecraft:console', { gameId: 'game-1', serverCode: 'classic', firstSeq: next++, lines: [line], skipped: 0 });
  }, 300);
}

const ban = (id: number) => ({
  id,
  reason: 'Использование читов',
  banned_at: '2025-03-13T21:00:00Z',
  banned_until: '',
  banned_by_username: 'moderator',
  active: true,
});

/** Named starting points for `npm run dev` and the browser walks. */
export const scenarios: Record<string, (mock: MockLauncher) => void> = {
  guest: () => undefined,
  authed: (mock) => {
    mock.user = sampleUser;
  },
  /** Signed in; play downloads, starts the game and "minecraft:exited" can be sent by hand. */
  launch: (mock) => {
    mock.user = sampleUser;
    scriptLaunch(mock);
  },
  'launch-error': (mock) => {
    mock.user = sampleUser;
    scriptLaunch(mock, { failWith: 'Не удалось проверить подпись манифеста клиента' });
  },
  /** The game runs on Classic and prints; its console opens from the server page. */
  'game-console': (mock) => {
    mock.user = sampleUser;
    mock.setDefault('GetMinecraftProcessState', {
      result: { running: true, pid: 4242, server_code: 'classic', started_at: '2025-03-14T06:26:53Z', behavior: 'default', external: false },
    });
    scriptConsole(mock);
  },
  'game-running': (mock) => {
    mock.user = sampleUser;
    mock.setDefault('GetMinecraftProcessState', {
      result: { running: true, pid: 4242, server_code: 'classic', started_at: '2025-03-14T06:26:53Z', behavior: 'default', external: false },
    });
  },
  /** The service API stops answering after the sign-in: play shows the API text. */
  'api-offline': (mock) => {
    mock.user = sampleUser;
    mock.script('CheckConnectivity', { result: online });
    mock.setDefault('CheckConnectivity', { result: { internet_status: 'online', api_status: 'offline', cdn_status: 'online' } });
  },
  'ban-ecosystem': (mock) => {
    mock.user = { ...sampleUser, ecosystem_ban: ban(3) };
  },
  'ban-project': (mock) => {
    mock.user = { ...sampleUser, project_ban: ban(7) };
  },
  'servers-error': (mock) => {
    mock.user = sampleUser;
    mock.setDefault('GetServers', { error: 'dial tcp 127.0.0.1:3000: connection refused' });
  },
  'servers-empty': (mock) => {
    mock.user = sampleUser;
    mock.setDefault('GetServers', { result: [] });
  },
  /** A link asked for the server "TECHNO" before the page loaded. */
  protocol: (mock) => {
    mock.user = sampleUser;
    mock.script('ConsumeProtocolOpen', { result: { url: 'tavrolin://mcl?server=techno', target: 'MCL', server_code: 'TECHNO' } });
  },
  /** Client maintenance: verification finds problems; repair reports progress for two servers. */
  maintenance: (mock) => {
    mock.user = sampleUser;
    mock.setDefault('VerifyMinecraftClient', {
      delayMs: 400,
      result: { serverCode: 'classic', releaseId: 'r1', sequence: 4, manifestSha256: '', totalFiles: 320, missingFiles: 3, missingBytes: MB, extraFiles: 0, runtimeHealthy: true, healthy: false },
    });
    mock.setDefault('RepairMinecraftClient', (code) =>
      new Promise((resolve) => {
        let i = 0;
        const timer = setInterval(() => {
          i++;
          mock.emit('client:repair-progress', { serverCode: 'techno', progress: 90, downloadedBytes: 9 * MB, totalBytes: 10 * MB, currentFile: 'x', fileIndex: 9, fileTotal: 10, speedBps: MB });
          mock.emit('client:repair-progress', { serverCode: code, code: 'client.repair.downloading', progress: i * 25, downloadedBytes: (i * MB) / 4, totalBytes: MB, currentFile: `mods/m${i}.jar`, fileIndex: i, fileTotal: 4, speedBps: MB });
          if (i >= 4) {
            clearInterval(timer);
            resolve({ serverCode: code, releaseId: 'r1', sequence: 4, manifestSha256: '', totalFiles: 320, missingFiles: 0, missingBytes: 0, extraFiles: 0, runtimeHealthy: true, healthy: true, downloadedFiles: 3, downloadedBytes: MB });
          }
        }, 500);
      }),
    );
  },
  'first-run': (mock) => {
    mock.setDefault('GetLauncherInstallState', { result: sampleInstallState });
  },
  offline: (mock) => {
    mock.script(
      'CheckConnectivity',
      { result: { internet_status: 'offline', api_status: 'unknown', cdn_status: 'unknown' } },
      { result: { internet_status: 'online', api_status: 'offline', cdn_status: 'online' } },
    );
  },
  update: (mock) => {
    mock.setDefault('CheckLauncherUpdate', {
      result: {
        current_version: '1.0.31',
        latest_version: '1.0.32',
        update_available: true,
        url: 'https://cdn.invalid/launcher/Tavrolin-1.0.32.exe',
        sha256: 'a'.repeat(64),
      },
    });
    mock.setDefault('ApplyLauncherUpdate', () => {
      const total = 48 * 1024 * 1024;
      let sent = 0;
      return new Promise((resolve) => {
        const timer = setInterval(() => {
          sent = Math.min(total, sent + 4 * 1024 * 1024);
          mock.emit('update:progress', {
            stage: 'downloading',
            code: 'update.stage.downloading',
            message: 'Скачиваем обновление...',
            progress: (sent / total) * 100,
            downloaded_bytes: sent,
            total_bytes: total,
            speed_bps: 3.5 * 1024 * 1024,
          });
          if (sent >= total) {
            clearInterval(timer);
            mock.emit('update:progress', { stage: 'verifying', code: 'update.stage.verifying', message: 'Проверяем файл обновления...', progress: 100 });
            resolve(null);
          }
        }, 400);
      });
    });
  },
};
