import { useState } from 'react';
import type { FormEvent } from 'react';
import iconUrl from '../assets/icon.png';
import { api } from '../bridge';
import type { InstallState } from '../bridge/types';
import { failureText } from '../auth/signInLogic';

export function InstallPage({ state, onClose }: { state: InstallState; onClose: () => void }) {
  const [directory, setDirectory] = useState(state.install_directory ?? '');
  const [sourceShortcut, setSourceShortcut] = useState(Boolean(state.can_create_source_shortcut));
  const [desktopShortcut, setDesktopShortcut] = useState(true);
  const [startMenuShortcut, setStartMenuShortcut] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const browse = async () => {
    try {
      const chosen = await api.call('ChooseLauncherInstallDirectory', directory);
      if (typeof chosen === 'string' && chosen !== '') setDirectory(chosen);
      setError('');
    } catch (err) {
      setError(failureText(err, 'Не удалось открыть выбор папки.'));
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const target = directory.trim();
    if (target === '') {
      setError('Выберите папку для данных Tavrolin.');
      return;
    }
    setError('');
    setBusy(true);
    try {
      await api.call('CompleteLauncherInstall', target, sourceShortcut, desktopShortcut, startMenuShortcut);
      // the launcher restarts from its new place; the page stays busy until then
    } catch (err) {
      setError(failureText(err, 'Не удалось установить лаунчер.'));
      setBusy(false);
    }
  };

  const submitLabel = busy ? 'Устанавливаем…' : state.already_installed ? 'Использовать эту установку' : 'Установить и запустить';

  return (
    <form className="install-page" onSubmit={(e) => void submit(e)} noValidate>
      <header className="install-header">
        <img className="install-logo" src={iconUrl} alt="" width={48} height={48} />
        <div>
          <span className="kicker">Первоначальная установка</span>
          <h1>Где хранить данные Tavrolin?</h1>
          <p>
            В выбранной папке будет создан каталог <strong>.tavrolin</strong> с лаунчером, игровыми клиентами, настройками и
            журналами.
          </p>
        </div>
        <button type="button" className="card-close" aria-label="Закрыть" onClick={onClose}>
          ×
        </button>
      </header>

      <div className="install-body">
        <label className="field" htmlFor="install-directory">
          <span>Папка данных</span>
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
          <button type="button" className="secondary-button" disabled={busy} onClick={() => void browse()}>
            Обзор…
          </button>
        </div>
        <p className="hint">Пробелы, кириллица и специальные символы в пути поддерживаются.</p>

        <div className="install-options">
          <label className={`option${state.can_create_source_shortcut ? '' : ' disabled'}`}>
            <input
              type="checkbox"
              checked={sourceShortcut}
              disabled={busy || !state.can_create_source_shortcut}
              onChange={(e) => setSourceShortcut(e.target.checked)}
            />
            <span>
              <span className="option-title">Ярлык рядом с текущим файлом</span>
              <small>Удобно, если запускали скачанный файл из отдельной папки.</small>
            </span>
          </label>
          <label className="option">
            <input type="checkbox" checked={desktopShortcut} disabled={busy} onChange={(e) => setDesktopShortcut(e.target.checked)} />
            <span>
              <span className="option-title">Ярлык на рабочем столе</span>
              <small>Создать обычный ярлык Tavrolin.</small>
            </span>
          </label>
          <label className="option">
            <input type="checkbox" checked={startMenuShortcut} disabled={busy} onChange={(e) => setStartMenuShortcut(e.target.checked)} />
            <span>
              <span className="option-title">Добавить в меню «Пуск»</span>
              <small>Лаунчер будет доступен через поиск Windows.</small>
            </span>
          </label>
        </div>

        {state.already_installed && (
          <p className="notice">В выбранной папке уже найден Tavrolin.exe. Он будет зарегистрирован как основной лаунчер.</p>
        )}
        {error && (
          <p className="inline-error" role="alert">
            {error}
          </p>
        )}
      </div>

      <footer className="install-footer">
        <span className="hint">Путь можно будет изменить повторной установкой лаунчера.</span>
        <button type="submit" className="primary-button" disabled={busy}>
          {submitLabel}
        </button>
      </footer>
    </form>
  );
}
