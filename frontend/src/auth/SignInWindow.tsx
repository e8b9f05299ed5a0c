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
import type { Text } from '../i18n/translate';

function openExternal(url: string, text: Text): void {
  api.runtime.openURL(url).catch((err: unknown) => {
    console.warn('open url in system browser failed', err);
    toast.error(text('auth.browserOpenError'));
  });
}

export function SignInWindow() {
  const { t } = useSettings();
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
            <Spinner label={t('auth.painting')} />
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
          <h1>{t('auth.loginTitle')}</h1>
          <label className="field">
            <span>{t('auth.login')}</span>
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
            <label htmlFor={`${ids}-password`}>{t('auth.password')}</label>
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
                  aria-label={t('auth.showPassword')}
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
            <span>{t('auth.remember')}</span>
          </label>
          <button type="submit" className="primary-button" disabled={busy} aria-busy={task === 'password'}>
            {task === 'password' ? t('auth.signingIn') : t('auth.signIn')}
          </button>
          <div className="signin-links">
            <a href="#forgot" onClick={(e) => { e.preventDefault(); openExternal(`${hosts.site}/forgot`, t); }}>
              {t('auth.forgot')}
            </a>
            <a href="#register" onClick={(e) => { e.preventDefault(); openExternal(`${hosts.signIn}/register`, t); }}>
              {t('auth.createAccount')}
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
              <span>{task === 'browser' ? t('auth.browserOpening') : t('auth.browserSignIn')}</span>
              <small>{t('auth.browserHint')}</small>
            </span>
            <span className="tid-arrow" aria-hidden="true">›</span>
          </button>
        </form>
      )}

      {mode === 'mfa' && (
        <form className="signin-form" onSubmit={submit(controller.submitCode)} noValidate>
          <h1>{t('auth.mfaTitle')}</h1>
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
                  {t(factorInfo[f].tab)}
                </button>
              ))}
            </div>
          )}
          <p className="hint">{t(factorInfo[factor].hint)}</p>
          <label className="field">
            <span>{t(factorInfo[factor].label)}</span>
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
            {t('auth.back')}
          </a>
        </form>
      )}

      {mode === 'browser' && browser && (
        <div className="signin-form browser-flow">
          <span className="tid-mark large" aria-hidden="true">T</span>
          <span className="kicker">TAVROLIN IDENTITY</span>
          <h1>{t('auth.browserTitle')}</h1>
          <p>{t('auth.browserOpened')}</p>
          <p className="hint">{t('auth.browserExplain')}</p>
          {browserError ? (
            <p className="inline-error" role="alert">
              {browserError}
            </p>
          ) : (
            <Spinner label={t('auth.browserWaiting')} />
          )}
          {state.openByHand && browser.authorizationUrl && (
            <p className="hint open-by-hand">
              <span>{t('auth.openByHand')}</span> <code className="selectable">{browser.authorizationUrl}</code>
            </p>
          )}
          <button type="button" className="secondary-button" onClick={() => void controller.openAuthorization()}>
            {t('auth.browserAgain')}
          </button>
          <button type="button" className="link-button" onClick={controller.cancelBrowser}>
            {t('auth.backToSignIn')}
          </button>
        </div>
      )}

      {mode === 'recovery-renewal' && (
        <div className="signin-form recovery-renewal">
          <h1>{t('auth.recoveryTitle')}</h1>
          {codes.length === 0 ? (
            <>
              <p className="notice">{t('auth.recoveryExplain')}</p>
              <button type="button" className="primary-button" disabled={busy} onClick={() => void controller.renewCodes()}>
                {task === 'renew' ? t('auth.recoveryCreating') : t('auth.recoveryCreate')}
              </button>
            </>
          ) : (
            <>
              <p className="notice important">{t('auth.recoverySave')}</p>
              <ol className="recovery-codes">
                {codes.map((c, i) => (
                  <li key={`${i}-${c}`}>
                    <code>{c}</code>
                  </li>
                ))}
              </ol>
              <button type="button" className="secondary-button" onClick={() => void controller.copyCodes()}>
                {t('auth.recoveryCopy')}
              </button>
              <button
                type="button"
                className="primary-button"
                disabled={busy || codes.length !== RECOVERY_CODE_COUNT}
                onClick={() => void controller.completeRenewal()}
              >
                {task === 'complete' ? t('auth.completing') : t('auth.recoverySaved')}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
