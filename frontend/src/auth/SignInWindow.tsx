import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import type { FormEvent } from 'react';
import { api } from '../bridge';
import { TitleBar } from '../components/TitleBar';
import { Spinner } from '../components/Spinner';
import { backgroundImages, hosts } from '../config';
import { toast } from '../toast/toastStore';
import { preloadImages } from './preload';
import { Slideshow } from './Slideshow';
import { EyeIcon } from '../components/icons';
import { SignInController } from './signInController';
import type { SignInEnvironment } from './signInController';
import { factorInfo, RECOVERY_CODE_COUNT } from './signInLogic';
import { useSettings } from '../settings/SettingsProvider';

function openExternal(url: string): void {
  api.runtime.openURL(url).catch((err: unknown) => {
    console.warn('open url in system browser failed', err);
    toast.error('Не удалось открыть браузер');
  });
}

export function SignInWindow() {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    let alive = true;
    void preloadImages(backgroundImages).then(() => alive && setPainted(true));
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="signin-window">
      <TitleBar mode="mini" />
      <div className="signin-stage">
        {painted ? (
          <>
            <Slideshow images={backgroundImages} />
            <SignInForm />
          </>
        ) : (
          <div className="signin-painting">
            <Spinner label="Рисуем картины..." />
          </div>
        )}
      </div>
    </div>
  );
}

function signInEnvironment(): SignInEnvironment {
  return {
    api,
    toast: {
      success: (m) => void toast.success(m),
      error: (m) => void toast.error(m),
      info: (m) => void toast.info(m),
    },
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    copy: (text) => navigator.clipboard.writeText(text),
    log: (message, err) => console.warn(message, err),
  };
}

function SignInForm() {
  const ids = useId();
  const { t } = useSettings();
  const [controller] = useState(() => new SignInController(signInEnvironment()));
  // texts follow the language chosen in the settings
  useEffect(() => controller.setText(t), [controller, t]);
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const { mode, login, password, remember, task, factors, factor, code, browser, browserError, codes, keyringRefused } = state;
  const busy = task !== null;
  const [showPassword, setShowPassword] = useState(false);

  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  const submit = (fn: () => Promise<void>) => (e: FormEvent) => {
    e.preventDefault();
    void fn();
  };

  return (
    <div className={`signin-card${visible ? ' visible' : ''}`} data-mode={mode}>
      {keyringRefused && (
        <div className="keyring-refused" role="alert">
          <p>{t('auth.keyringRefused')}</p>
          <button type="button" className="primary-button" disabled={busy} onClick={() => void controller.signInWithoutRemember()}>
            {t('auth.signInWithoutRemember')}
          </button>
        </div>
      )}
      {mode === 'login' && (
        <form className="signin-form" onSubmit={submit(controller.submitLogin)} noValidate>
          <h1>Авторизация</h1>
          <label className="field">
            <span>Логин</span>
            <input
              name="login"
              value={login}
              autoFocus
              spellCheck={false}
              autoComplete="username"
              onChange={(e) => controller.setLogin(e.target.value)}
            />
          </label>
          <div className="field">
            <label htmlFor={`${ids}-password`}>Пароль</label>
            <span className="password-field">
              <input
                id={`${ids}-password`}
                name="password"
                type={showPassword ? 'text' : 'password'}
                value={password}
                autoComplete="current-password"
                onChange={(e) => controller.setPassword(e.target.value)}
              />
              {password !== '' && (
                <button
                  type="button"
                  className="eye-button"
                  aria-label="Показать пароль"
                  aria-pressed={showPassword}
                  onPointerDown={() => setShowPassword(true)}
                  onPointerUp={() => setShowPassword(false)}
                  onPointerLeave={() => setShowPassword(false)}
                  onKeyDown={(e) => {
                    // from the keyboard the button toggles instead of showing while held
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      setShowPassword((v) => !v);
                    }
                  }}
                  onBlur={() => setShowPassword(false)}
                >
                  <EyeIcon crossed={showPassword} />
                </button>
              )}
            </span>
          </div>
          <label className="checkbox">
            <input type="checkbox" checked={remember} onChange={(e) => controller.setRemember(e.target.checked)} />
            <span>Запомнить меня</span>
          </label>
          <button type="submit" className="primary-button" disabled={busy} aria-busy={task === 'password'}>
            {task === 'password' ? t('auth.signingIn') : t('auth.signIn')}
          </button>
          <div className="signin-links">
            <a href="#forgot" onClick={(e) => { e.preventDefault(); openExternal(`${hosts.site}/forgot`); }}>
              Забыли пароль?
            </a>
            <a href="#register" onClick={(e) => { e.preventDefault(); openExternal(`${hosts.signIn}/register`); }}>
              Создать аккаунт
            </a>
          </div>
          <div className="divider" aria-hidden="true" />
          <button
            type="button"
            className="tavrolin-id-button"
            disabled={busy}
            onClick={() => void controller.startBrowser()}
            aria-busy={task === 'browser'}
          >
            <span className="tid-mark" aria-hidden="true">T</span>
            <span className="tid-text">
              <span>{task === 'browser' ? 'Открываем…' : 'Войти через TavrolinID'}</span>
              <small>Быстрый вход через браузер</small>
            </span>
            <span className="tid-arrow" aria-hidden="true">›</span>
          </button>
        </form>
      )}

      {mode === 'mfa' && (
        <form className="signin-form" onSubmit={submit(controller.submitCode)} noValidate>
          <h1>Подтверждение входа</h1>
          {factors.length > 1 && (
            <div className="factor-tabs" role="tablist">
              {factors.map((f) => (
                <button
                  key={f}
                  type="button"
                  role="tab"
                  aria-selected={f === factor}
                  className={`factor-tab${f === factor ? ' active' : ''}`}
                  onClick={() => controller.chooseFactor(f)}
                >
                  {factorInfo[f].tab}
                </button>
              ))}
            </div>
          )}
          <p className="hint">{factorInfo[factor].hint}</p>
          <label className="field">
            <span>{factorInfo[factor].label}</span>
            <input
              name="code"
              value={code}
              autoFocus
              placeholder={factorInfo[factor].placeholder}
              autoComplete="one-time-code"
              spellCheck={false}
              onChange={(e) => controller.setCode(e.target.value)}
            />
          </label>
          <button type="submit" className="primary-button" disabled={busy} aria-busy={task === 'code'}>
            {task === 'code' ? t('auth.signingIn') : t('auth.confirm')}
          </button>
          <a href="#back" className="back-link" onClick={(e) => { e.preventDefault(); controller.back(); }}>
            Назад
          </a>
        </form>
      )}

      {mode === 'browser' && browser && (
        <div className="signin-form browser-flow">
          <span className="tid-mark large" aria-hidden="true">T</span>
          <span className="kicker">TAVROLIN IDENTITY</span>
          <h1>Подтвердите вход</h1>
          <p>Мы открыли страницу TavrolinID в вашем браузере.</p>
          <p className="hint">
            Войдите в TavrolinID в браузере. После подтверждения вернитесь в лаунчер — пароль и код вводить здесь не нужно.
          </p>
          {browserError ? (
            <p className="inline-error" role="alert">
              {browserError}
            </p>
          ) : (
            <Spinner label="Ожидаем подтверждение…" />
          )}
          {state.openByHand && browser.authorizationUrl && (
            <p className="hint open-by-hand">
              <span>Откройте эту ссылку в браузере:</span> <code className="selectable">{browser.authorizationUrl}</code>
            </p>
          )}
          <button type="button" className="secondary-button" onClick={() => void controller.openAuthorization()}>
            Открыть TavrolinID снова
          </button>
          <button type="button" className="link-button" onClick={controller.cancelBrowser}>
            Назад к авторизации
          </button>
        </div>
      )}

      {mode === 'recovery-renewal' && (
        <div className="signin-form recovery-renewal">
          <h1>Резервные коды закончились</h1>
          {codes.length === 0 ? (
            <>
              <p className="notice">
                Вы использовали последний резервный код. Создайте новый набор, чтобы сохранить возможность восстановить доступ к
                аккаунту.
              </p>
              <button type="button" className="primary-button" disabled={busy} onClick={() => void controller.renewCodes()}>
                {task === 'renew' ? 'Создаём коды…' : 'Создать новые коды'}
              </button>
            </>
          ) : (
            <>
              <p className="notice important">Сохраните эти коды сейчас. После закрытия окна они больше не будут показаны.</p>
              <ol className="recovery-codes">
                {codes.map((c, i) => (
                  <li key={`${i}-${c}`}>
                    <code>{c}</code>
                  </li>
                ))}
              </ol>
              <button type="button" className="secondary-button" onClick={() => void controller.copyCodes()}>
                Скопировать все коды
              </button>
              <button
                type="button"
                className="primary-button"
                disabled={busy || codes.length !== RECOVERY_CODE_COUNT}
                onClick={() => void controller.completeRenewal()}
              >
                {task === 'complete' ? 'Завершаем вход…' : 'Я сохранил коды'}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
