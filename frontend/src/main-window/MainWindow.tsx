import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../bridge';
import type { Api } from '../bridge/api';
import type { ConnectivityStatus, Server, User } from '../bridge/types';
import { TitleBar } from '../components/TitleBar';
import { hosts } from '../config';
import { ConsoleView } from '../console/ConsoleView';
import { CrashDialog } from '../crash/CrashDialog';
import type { CrashAction } from '../crash/crashLogic';
import type { TextKey, TextParams } from '../i18n/translate';
import { nextFrames } from '../root/frames';
import { SettingsPage } from '../settings/SettingsPage';
import { useSettings } from '../settings/SettingsProvider';
import { toast } from '../toast/toastStore';
import { BanNoticeView } from './BanNoticeView';
import { banNotice } from './banLogic';
import { ClientSettingsDialog } from './ClientSettingsDialog';
import type { ClientSettingsFocus } from './ClientSettingsDialog';
import { LaunchOverlay } from './LaunchOverlay';
import { MainWindowController } from './mainWindowController';
import type { MainView, MainWindowEnvironment } from './mainWindowController';
import { ServersView } from './ServersView';

export interface MainWindowProps {
  initialUser: User;
  initialServers: Server[];
  initialServersError: string;
  initialConnectivity: ConnectivityStatus;
  onFirstViewReady: () => void;
}

export function browserMainEnvironment(bridge: Api, text: (key: TextKey, params?: TextParams) => string): MainWindowEnvironment {
  return {
    api: bridge,
    text,
    toast: {
      success: (m) => void toast.success(m),
      error: (m, duration) => void toast.error(m, duration),
      info: (m) => void toast.info(m),
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    frames: nextFrames,
    onWindowFocus: (cb) => {
      window.addEventListener('focus', cb);
      return () => window.removeEventListener('focus', cb);
    },
    log: (message, err) => console.warn(message, err),
  };
}

const menu: ReadonlyArray<{ view: MainView; key: TextKey }> = [
  { view: 'servers', key: 'menu.servers' },
  { view: 'settings', key: 'menu.settings' },
];

export function MainWindow({ initialUser, initialServers, initialServersError, initialConnectivity, onFirstViewReady }: MainWindowProps) {
  const { t } = useSettings();
  const [controller] = useState(
    () =>
      new MainWindowController(browserMainEnvironment(api, t), {
        user: initialUser,
        servers: initialServers,
        serversError: initialServersError,
        connectivity: initialConnectivity,
      }),
  );
  // texts follow the language chosen in the settings
  useEffect(() => controller.setText(t), [controller, t]);
  const readyRef = useRef(onFirstViewReady);
  useEffect(() => {
    readyRef.current = onFirstViewReady;
  }, [onFirstViewReady]);
  useEffect(() => {
    controller.start(() => readyRef.current());
    return () => controller.stop();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const [dialog, setDialog] = useState<{ code: string; name: string; focus: ClientSettingsFocus } | null>(null);
  const [consoleOpen, setConsoleOpen] = useState(false);
  const [exporting, setExporting] = useState(false);

  const notice = banNotice(state.user, state.dismissedBanId, t);
  const overlayServer = state.servers.find((s) => s.code === state.overlay.code);
  const nameOf = (code: string) => state.servers.find((s) => s.code === code)?.name ?? code;
  const crash = state.crash;

  const crashAction = (action: CrashAction) => {
    if (!crash) return;
    if (action === 'clientSettings' || action === 'repair') {
      controller.dismissCrash();
      setDialog({ code: crash.serverCode, name: nameOf(crash.serverCode), focus: action === 'repair' ? 'maintenance' : 'memory' });
    } else if (action === 'graphicsHelp') {
      api.runtime.openURL(`${hosts.site}/help/graphics-drivers`).catch((err: unknown) => {
        console.warn('open the graphics help page failed', err);
        toast.error(t('crash.helpError'));
      });
    } else {
      api.call('OpenMinecraftCrashReport').catch((err: unknown) => {
        console.warn('open the crash report failed', err);
        toast.error(t('crash.openError'));
      });
    }
  };
  const saveDiagnostics = async () => {
    setExporting(true);
    try {
      const r = await api.call('ExportDiagnostics');
      toast.success(t('settings.diagnostics.exported', { path: r?.path ?? '' }), 8000);
    } catch (err) {
      console.warn('export diagnostics failed', err);
      toast.error(t('settings.diagnostics.exportError'));
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="main-window">
      <TitleBar mode="full" connection={state.connection} user={state.user} onLogout={() => void controller.logout()} />
      <nav className="top-menu" aria-label={t('menu.servers')}>
        {menu.map((m) => (
          <button
            key={m.view}
            type="button"
            className={`top-menu-item${state.view === m.view ? ' active' : ''}`}
            aria-current={state.view === m.view ? 'page' : undefined}
            onClick={() => controller.setView(m.view)}
          >
            {t(m.key)}
          </button>
        ))}
      </nav>
      <main className="main-content">
        {state.view === 'servers' && (
          <ServersView
            state={state}
            controller={controller}
            onOpenSettings={(s) => setDialog({ code: s.code, name: s.name, focus: 'memory' })}
            onOpenConsole={() => setConsoleOpen(true)}
          />
        )}
        {state.view === 'settings' && <SettingsPage />}
      </main>
      <LaunchOverlay
        overlay={state.overlay}
        launching={state.launchingCode !== ''}
        lastSpeed={state.lastSpeed}
        serverName={overlayServer?.name ?? state.overlay.code}
        onCancel={() => void controller.cancel()}
        onOpen={() => controller.setView('servers')}
        onDismiss={controller.dismissLaunchError}
        onRetry={state.launch.error ? controller.retryLaunch : undefined}
      />
      {notice && (
        <BanNoticeView
          notice={notice}
          onDismiss={() => controller.dismissBan(notice.ban.id)}
          onLogout={() => void controller.logout()}
        />
      )}
      {consoleOpen && <ConsoleView open serverName={nameOf(state.consoleServer)} onClose={() => setConsoleOpen(false)} />}
      {/* over the console: a crash while the player watches it */}
      {crash && (
        <CrashDialog
          crash={crash}
          serverName={nameOf(crash.serverCode)}
          busy={exporting}
          onAction={crashAction}
          onOpenConsole={() => {
            controller.dismissCrash();
            setConsoleOpen(true);
          }}
          onSaveDiagnostics={() => void saveDiagnostics()}
          onClose={controller.dismissCrash}
        />
      )}
      {dialog && (
        <ClientSettingsDialog
          key={dialog.code}
          open
          serverCode={dialog.code}
          serverName={dialog.name}
          focus={dialog.focus}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}
