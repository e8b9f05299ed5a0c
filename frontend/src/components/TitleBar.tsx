import { useEffect, useRef, useState } from 'react';
import type { MouseEvent } from 'react';
import { api } from '../bridge';
import type { User } from '../bridge/types';
import { hosts } from '../config';
import { useSettings } from '../settings/SettingsProvider';
import iconUrl from '../assets/icon.png';
import { SkinHead } from '../main-window/SkinHead';
import { connectionText, hiddenConnection } from './connection';
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from './icons';
import type { ConnectionOverlayState } from './connection';

export interface TitleBarProps {
  mode: 'full' | 'mini';
  connection?: ConnectionOverlayState;
  user?: User | null;
  onLogout?: () => void;
}

const noMaximiseSelector =
  'button, a, input, select, textarea, [role="button"], [data-titlebar-no-maximise]';

function ConnectionIndicator({ state }: { state: ConnectionOverlayState }) {
  const { t } = useSettings();
  // "restored" given directly hides itself after five seconds
  const [expired, setExpired] = useState<ConnectionOverlayState | null>(null);
  useEffect(() => {
    if (state.status !== 'restored') return undefined;
    const timer = setTimeout(() => setExpired(state), 5000);
    return () => clearTimeout(timer);
  }, [state]);
  if (!state.visible || !state.status || expired === state) return null;
  return (
    <div className={`connection-indicator ${state.status}`} role="status" data-titlebar-no-maximise>
      <span className="connection-dot" aria-hidden="true" />
      {connectionText(state.status, state.detail, t)}
    </div>
  );
}

function UserMenu({ user, onLogout }: { user: User; onLogout?: () => void }) {
  const { t } = useSettings();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (e: globalThis.MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return (
    <div className="user-menu" ref={ref}>
      <button type="button" className="user-menu-button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <SkinHead user={user} size={18} />
        <span className="user-name">{user.username}</span>
      </button>
      {open && (
        <div className="user-menu-dropdown" role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              api.runtime.openURL(hosts.account).catch((err: unknown) => console.warn('open account site failed', err));
            }}
          >
            {t('title.account')}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onLogout?.();
            }}
          >
            {t('title.logout')}
          </button>
        </div>
      )}
    </div>
  );
}

const MAXIMISE_SETTLE_MS = 250;

export function TitleBar({ mode, connection = hiddenConnection, user = null, onLogout }: TitleBarProps) {
  const { settings, t } = useSettings();
  const [maximised, setMaximised] = useState(false);
  const [version, setVersion] = useState('');
  const toggling = useRef(false);
  const refreshState = useRef<() => void>(() => undefined);

  useEffect(() => {
    try {
      window.localStorage.removeItem('windowState');
    } catch {
      // storage may be unavailable
    }
    let alive = true;
    const query = () => {
      Promise.resolve()
        .then(() => api.runtime.isMaximised())
        .then((m) => alive && setMaximised(Boolean(m)))
        .catch((err: unknown) => console.warn('window state query failed', err));
    };
    query();
    // the button shows the window's real state: the window manager may refuse to maximise, and
    // maximises and restores on its own; the state is asked again whenever the window changes size
    window.addEventListener('resize', query);
    refreshState.current = query;
    return () => {
      alive = false;
      window.removeEventListener('resize', query);
      refreshState.current = () => undefined;
    };
  }, []);

  useEffect(() => {
    if (!settings.developerMode) return undefined;
    let alive = true;
    api.call('GetLauncherVersion').then(
      (v) => alive && setVersion(typeof v === 'string' ? v : ''),
      () => alive && setVersion(''),
    );
    return () => {
      alive = false;
    };
  }, [settings.developerMode]);

  const toggleMaximise = async () => {
    if (toggling.current) return;
    toggling.current = true;
    try {
      const now = await api.runtime.isMaximised();
      if (now) api.runtime.unmaximise();
      else api.runtime.maximise();
      // no resize follows when nothing changed: ask once the window manager has answered
      window.setTimeout(() => refreshState.current(), MAXIMISE_SETTLE_MS);
    } catch (err) {
      console.warn('maximise toggle failed', err);
    } finally {
      toggling.current = false;
    }
  };

  const onDoubleClick = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    if ((e.target as Element).closest(noMaximiseSelector)) return;
    void toggleMaximise();
  };

  // WebKitGTK has no draggable regions: a primary press on the bar itself asks the shell to move the window
  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || e.detail > 1) return;
    if ((e.target as Element).closest(noMaximiseSelector)) return;
    runtime(() => api.runtime.startDrag());
  };

  const runtime = (fn: () => void) => {
    try {
      fn();
    } catch (err) {
      console.warn('window operation failed', err);
    }
  };

  return (
    <header className={`titlebar titlebar-${mode}`} onDoubleClick={onDoubleClick} onMouseDown={onMouseDown}>
      <div className="titlebar-brand">
        <img className="titlebar-logo" src={iconUrl} alt="" width={18} height={18} />
        <span className="titlebar-title">Tavrolin</span>
        {settings.developerMode && (
          <>
            <span className="titlebar-divider" aria-hidden="true" />
            <span className="titlebar-version">v{version}</span>
          </>
        )}
      </div>
      {mode === 'full' && (
        <div className="titlebar-centre">
          <ConnectionIndicator state={connection} />
        </div>
      )}
      <div className="titlebar-right">
        {mode === 'full' && user?.username && <UserMenu user={user} onLogout={onLogout} />}
        <div className="window-buttons">
          <button type="button" className="window-button" aria-label={t('window.minimise')} onClick={() => runtime(() => api.runtime.minimise())}>
            <MinimiseIcon />
          </button>
          <button
            type="button"
            className="window-button"
            aria-label={maximised ? t('window.restore') : t('window.maximise')}
            onClick={() => void toggleMaximise()}
          >
            {maximised ? <RestoreIcon /> : <MaximiseIcon />}
          </button>
          <button type="button" className="window-button close" aria-label={t('window.close')} onClick={() => runtime(() => api.runtime.quit())}>
            <CloseIcon />
          </button>
        </div>
      </div>
    </header>
  );
}
