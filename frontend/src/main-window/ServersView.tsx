import { useState } from 'react';
import type { Server } from '../bridge/types';
import { ConsoleIcon, FolderIcon, GearIcon } from '../components/icons';
import { Spinner } from '../components/Spinner';
import { useSettings } from '../settings/SettingsProvider';
import type { TextKey } from '../i18n/translate';
import { createPlayActivation, findServer, isOnline, playButton } from './launchLogic';
import type { PlayButtonKind } from './launchLogic';
import type { MainState, MainWindowController } from './mainWindowController';

const playKeys: Record<PlayButtonKind, TextKey> = {
  cancel: 'servers.cancel',
  launching: 'servers.launching',
  gameRunning: 'servers.gameRunning',
  play: 'servers.play',
};

interface ServersViewProps {
  state: MainState;
  controller: MainWindowController;
  onOpenSettings: (server: Server) => void;
  onOpenConsole: () => void;
}

export function ServersView({ state, controller, onOpenSettings, onOpenConsole }: ServersViewProps) {
  const { t } = useSettings();
  const { servers } = state;

  if (servers.length === 0) {
    if (state.loading) {
      return (
        <div className="servers-state">
          <Spinner label={t('servers.loading')} />
        </div>
      );
    }
    if (state.error) {
      return (
        <div className="servers-state">
          <p className="inline-error" role="alert">
            {state.error}
          </p>
          <button type="button" className="secondary-button" onClick={controller.retry}>
            {t('common.retry')}
          </button>
        </div>
      );
    }
    return (
      <div className="servers-state">
        <p className="muted">{t('servers.empty')}</p>
      </div>
    );
  }

  const server = findServer(servers, state.selected) ?? servers[0];
  return (
    <div className="servers-view">
      {/* WebKit drops the list role of a list without bullets: it is given back */}
      <ul className="server-list" role="list" aria-label={t('menu.servers')}>
        {servers.map((s) => {
          const online = isOnline(s);
          const selected = s.code === server?.code;
          return (
            <li key={s.code}>
              <button
                type="button"
                className={`server-item${selected ? ' selected' : ''}`}
                aria-current={selected ? 'true' : undefined}
                onClick={() => controller.select(s.code)}
              >
                <span className={`status-dot${online ? ' online' : ''}`} aria-hidden="true" />
                <span className="server-item-text">
                  <span className="server-item-name" title={s.name}>
                    {s.name}
                  </span>
                  <span className="server-item-meta">
                    {online ? t('servers.online', { online: s.online, max: s.max_online }) : t('servers.offline')}
                  </span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {server && (
        <ServerPage
          server={server}
          state={state}
          controller={controller}
          onOpenSettings={onOpenSettings}
          onOpenConsole={onOpenConsole}
        />
      )}
    </div>
  );
}

function ServerPage({ server, state, controller, onOpenSettings, onOpenConsole }: { server: Server } & ServersViewProps) {
  const { t } = useSettings();
  const online = isOnline(server);
  const button = playButton(server, state.launchingCode, state.launch, state.process);
  const [acceptActivation] = useState(createPlayActivation);
  const busy = state.launchingCode !== '';
  const p = server.presentation;
  const summary = p?.summary ?? null;
  const description = p?.description || summary?.meta || '';
  const highlights = Array.isArray(p?.highlights) ? p.highlights : [];
  const mods = Array.isArray(p?.client_mods) ? p.client_mods : [];
  const hasPresentation = Boolean(summary?.title || description || highlights.length > 0 || mods.length > 0);

  return (
    <section className="server-page" aria-labelledby="server-page-title">
      <header className="server-page-header">
        <div className="server-page-heading">
          <h1 id="server-page-title" title={server.name}>
            {server.name}
          </h1>
          <span className="server-version">{server.version}</span>
        </div>
        <span className={`server-availability${online ? ' online' : ''}`}>
          <span className={`status-dot${online ? ' online' : ''}`} aria-hidden="true" />
          {online ? t('servers.available') : t('servers.offline')}
        </span>
      </header>
      <div className="server-page-body">
        {hasPresentation && (
          <div className="server-presentation">
            {summary?.title && <h2>{summary.title}</h2>}
            {description && <p className="server-description">{description}</p>}
            {highlights.length > 0 && (
              <ul className="server-highlights">
                {highlights.map((h, i) => (
                  <li key={i}>{h}</li>
                ))}
              </ul>
            )}
            {mods.length > 0 && (
              <>
                <h3>{t('servers.mods')}</h3>
                <div className="mod-cards">
                  {mods.map((m, i) => (
                    <article className="mod-card" key={`${m.name}-${i}`}>
                      <header>
                        <strong>{m.name}</strong>
                        <span className="mod-version">{m.version}</span>
                      </header>
                      {m.description && <p>{m.description}</p>}
                    </article>
                  ))}
                </div>
              </>
            )}
          </div>
        )}
      </div>
      <footer className="server-actions">
        <button
          type="button"
          className="secondary-button icon-button"
          disabled={busy}
          onClick={() => void controller.openClientFolder(server.code)}
        >
          <FolderIcon />
          {t('servers.folder')}
        </button>
        <button type="button" className="secondary-button icon-button" disabled={busy} onClick={() => onOpenSettings(server)}>
          <GearIcon />
          {t('servers.settings')}
        </button>
        {state.consoleServer === server.code && (
          <button type="button" className="secondary-button icon-button console-button" onClick={onOpenConsole}>
            <ConsoleIcon />
            {t('console.open')}
          </button>
        )}
        <button
          type="button"
          className={`primary-button play-button ${button.kind}`}
          disabled={!button.enabled}
          data-play={button.kind}
          onClick={(e) => {
            if (!acceptActivation(button.kind, e.detail)) return;
            if (button.kind === 'cancel') void controller.cancel();
            else void controller.play(server.code);
          }}
          onKeyDown={(e) => {
            // a held key repeats: only its first press acts
            if (e.repeat && (e.key === 'Enter' || e.key === ' ')) e.preventDefault();
          }}
        >
          {t(playKeys[button.kind])}
        </button>
      </footer>
    </section>
  );
}
