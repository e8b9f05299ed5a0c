// PLACEHOLDER: the main window (server list, launch overlay, ban notice, settings) is built in the
// next front-end stage. This stand-in takes the same inputs from the root screen, shows the full
// title bar and the server names, and reports its first view as ready so the start-up flow completes.
import { useEffect } from 'react';
import { api } from '../bridge';
import type { ConnectivityStatus, Server, User } from '../bridge/types';
import { TitleBar } from '../components/TitleBar';
import { useSettings } from '../settings/SettingsProvider';
import { toast } from '../toast/toastStore';

export interface MainWindowProps {
  initialUser: User;
  initialServers: Server[];
  initialServersError: string;
  initialConnectivity: ConnectivityStatus;
  onFirstViewReady: () => void;
}

export function MainWindow({ initialUser, initialServers, initialServersError, onFirstViewReady }: MainWindowProps) {
  const { t } = useSettings();

  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => onFirstViewReady());
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [onFirstViewReady]);

  const logout = () => {
    api.call('AuthLogout').catch(() => toast.error(t('launch.logoutError')));
  };

  const servers = [...initialServers].sort((a, b) => a.id - b.id);
  return (
    <div className="main-window" data-placeholder="main-window">
      <TitleBar mode="full" user={initialUser} onLogout={logout} />
      <main className="main-placeholder">
        <h1>{t('menu.servers')}</h1>
        {initialServersError && servers.length === 0 ? (
          <p className="inline-error">{initialServersError}</p>
        ) : servers.length === 0 ? (
          <p>{t('servers.empty')}</p>
        ) : (
          <ul className="server-names">
            {servers.map((s) => (
              <li key={s.code}>
                <strong>{s.name}</strong>{' '}
                <span>
                  {s.last_status === 'online'
                    ? t('servers.online', { online: s.online, max: s.max_online })
                    : t('servers.offline')}
                </span>
              </li>
            ))}
          </ul>
        )}
      </main>
    </div>
  );
}
