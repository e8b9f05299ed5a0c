import { useState } from 'react';
import type { FormEvent, MouseEvent } from 'react';
import iconUrl from '../assets/icon.png';
import { api } from '../bridge';
import type { InstallState } from '../bridge/types';
import { failureText } from '../auth/signInLogic';
import { CloseIcon } from '../components/icons';
import { useSettings } from '../settings/SettingsProvider';

export function InstallPage({ state, onClose }: { state: InstallState; onClose: () => void }) {
  const { t } = useSettings();
  const [directory, setDirectory] = useState(state.install_directory ?? '');
  const [sourceShortcut, setSourceShortcut] = useState(Boolean(state.can_create_source_shortcut));
  const [desktopShortcut, setDesktopShortcut] = useState(true);
  const [startMenuShortcut, setStartMenuShortcut] = useState(true);
  const [busy, setBusy] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [error, setError] = useState('');

  // one folder dialog at a time: a second click while it is open does nothing
  const browse = async () => {
    if (choosing) return;
    setChoosing(true);
    try {
      const chosen = await api.call('ChooseLauncherInstallDirectory', directory);
      if (typeof chosen === 'string' && chosen !== '') setDirectory(chosen);
      setError('');
    } catch (err) {
      setError(failureText(err, t('install.chooseError')));
    } finally {
      setChoosing(false);
    }
  };

  // the frameless window moves with a press on the header
  const drag = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as Element).closest('button, a, input')) return;
    try {
      api.runtime.startDrag();
    } catch (err) {
      console.warn('window drag failed', err);
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const target = directory.trim();
    if (target === '') {
      setError(t('install.chooseFolder'));
      return;
    }
    setError('');
    setBusy(true);
    try {
      await api.call('CompleteLauncherInstall', target, sourceShortcut, desktopShortcut, startMenuShortcut);
      // the launcher restarts from its new place; the page stays busy until then
    } catch (err) {
      setError(failureText(err, t('install.error')));
      setBusy(false);
    }
  };

  const submitLabel = busy ? t('install.installing') : state.already_installed ? t('install.useExisting') : t('install.submit');

  return (
    <form className="install-page" onSubmit={(e) => void submit(e)} noValidate>
      <header className="install-header" onMouseDown={drag}>
        <img className="install-logo" src={iconUrl} alt="" width={48} height={48} />
        <div>
          <span className="kicker">{t('install.kicker')}</span>
          <h1>{t('install.title')}</h1>
          <p>
            {t('install.folderBefore')}
            <strong>.tavrolin</strong>
            {t('install.folderAfter')}
          </p>
        </div>
        <button type="button" className="card-close" aria-label={t('common.close')} onClick={onClose}>
          <CloseIcon size={12} />
        </button>
      </header>

      <div className="install-body">
        <label className="field" htmlFor="install-directory">
          <span>{t('install.folder')}</span>
        </label>
        <div className="directory-row">
          <input
            id="install-directory"
            name="directory"
            value={directory}
            spellCheck={false}
            disabled={busy}
            onChange={(e) => setDirectory(e.target.value)}
          />
          <button type="button" className="secondary-button" disabled={busy || choosing} onClick={() => void browse()}>
            {t('install.browse')}
          </button>
        </div>
        {state.already_installed ? (
          <p className="notice">{t('install.alreadyInstalled')}</p>
        ) : (
          <p className="hint">{t('install.pathHint')}</p>
        )}

        <div className="install-options">
          <label className={`option${state.can_create_source_shortcut ? '' : ' disabled'}`}>
            <input
              type="checkbox"
              checked={sourceShortcut}
              disabled={busy || !state.can_create_source_shortcut}
              onChange={(e) => setSourceShortcut(e.target.checked)}
            />
            <span>
              <span className="option-title">{t('install.sourceShortcut')}</span>
              <small>{t('install.sourceShortcut.description')}</small>
            </span>
          </label>
          <label className="option">
            <input type="checkbox" checked={desktopShortcut} disabled={busy} onChange={(e) => setDesktopShortcut(e.target.checked)} />
            <span>
              <span className="option-title">{t('install.desktopShortcut')}</span>
              <small>{t('install.desktopShortcut.description')}</small>
            </span>
          </label>
          <label className="option">
            <input type="checkbox" checked={startMenuShortcut} disabled={busy} onChange={(e) => setStartMenuShortcut(e.target.checked)} />
            <span>
              <span className="option-title">{t('install.appMenu')}</span>
              <small>{t('install.appMenu.description')}</small>
            </span>
          </label>
        </div>

      </div>

      <footer className="install-footer">
        {/* the error takes the hint's place, where it stays in sight; long texts keep two lines and the rest as a hint */}
        {error ? (
          <p className="inline-error clamp-2 install-error" role="alert" title={error}>
            {error}
          </p>
        ) : (
          <span className="hint">{t('install.changeLater')}</span>
        )}
        {/* the main action holds the focus from the start: Enter installs into the suggested folder */}
        <button type="submit" className="primary-button" disabled={busy} autoFocus>
          {submitLabel}
        </button>
      </footer>
    </form>
  );
}
