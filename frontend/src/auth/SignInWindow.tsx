import { useEffect, useId, useState } from 'react';
import type { FormEvent } from 'react';
import { api } from '../bridge';
import { TitleBar } from '../components/TitleBar';
import { Spinner } from '../components/Spinner';
import { backgroundImages, hosts } from '../config';
import { toast } from '../toast/toastStore';
import { preloadImages } from './preload';
import { Slideshow } from './Slideshow';
import { factorInfo, failureText, mfaCodeProblem, offeredFactors, POLL_INTERVAL_MS, RECOVERY_CODE_COUNT } from './signInLogic';
import type { Factor } from './signInLogic';

type Mode = 'login' | 'mfa' | 'browser' | 'recovery-renewal';

interface BrowserFlow {
  authorizationUrl: string;
  expiresIn: number;
  remember: boolean;
  expiresAt: number;
}

function openExternal(url: string): boolean {
  try {
    api.runtime.openURL(url);
    return true;
  } catch (err) {
    console.warn('open url in system browser failed', err);
    return false;
  }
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

function SignInForm() {
  const ids = useId();
  const [mode, setMode] = useState<Mode>('login');
  const [login, setLogin] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);

  const [ticket, setTicket] = useState('');
  const [factors, setFactors] = useState<Factor[]>([]);
  const [factor, setFactor] = useState<Factor>('totp');
  const [code, setCode] = useState('');

  const [browser, setBrowser] = useState<BrowserFlow | null>(null);
  const [browserError, setBrowserError] = useState('');
  const [starting, setStarting] = useState(false);

  const [renewalTicket, setRenewalTicket] = useState('');
  const [codes, setCodes] = useState<string[]>([]);
  const [renewing, setRenewing] = useState(false);
  const [completing, setCompleting] = useState(false);

  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  const backToLogin = () => {
    setMode('login');
    setTicket('');
    setFactors([]);
    setFactor('totp');
    setCode('');
    setRenewalTicket('');
    setCodes([]);
    setBrowser(null);
    setBrowserError('');
  };

  const submitLogin = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (login.trim() === '' || password === '') {
      toast.error('Введите логин и пароль');
      return;
    }
    setBusy(true);
    try {
      const answer = await api.call('AuthLogin', login.trim(), password, remember);
      if (answer?.mfa_required) {
        const offered = offeredFactors(answer);
        setTicket(answer.mfa_ticket ?? '');
        setFactors(offered);
        setFactor(offered[0] ?? 'totp');
        setCode('');
        setMode('mfa');
        toast.info('Подтвердите вход одним из доступных способов');
      } else {
        toast.success('Вход выполнен!');
      }
    } catch (err) {
      toast.error(failureText(err, 'Неверный логин или пароль'));
    } finally {
      setBusy(false);
    }
  };

  const submitMfa = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const problem = mfaCodeProblem(factor, code);
    if (problem) {
      toast.error(problem);
      return;
    }
    setBusy(true);
    try {
      const answer = await api.call('AuthVerifyMFA', ticket, factor, code.trim(), remember);
      if (answer?.recovery_codes_exhausted && answer.recovery_renewal_ticket) {
        setRenewalTicket(answer.recovery_renewal_ticket);
        setCodes([]);
        setMode('recovery-renewal');
        toast.info('Это был последний резервный код. Создайте новый набор.');
      } else {
        toast.success('Вход выполнен!');
      }
    } catch (err) {
      toast.error(failureText(err, 'Неверный или просроченный код'));
    } finally {
      setBusy(false);
    }
  };

  const startBrowser = async () => {
    if (starting) return;
    setStarting(true);
    try {
      const answer = await api.call('AuthStartTavrolinID', remember);
      const expiresIn = Number(answer?.expires_in) || 0;
      const flow: BrowserFlow = {
        authorizationUrl: answer?.authorization_url ?? '',
        expiresIn,
        remember,
        expiresAt: Date.now() + expiresIn * 1000,
      };
      setBrowserError('');
      setBrowser(flow);
      setMode('browser');
      if (!flow.authorizationUrl || !openExternal(flow.authorizationUrl)) {
        toast.info('Откройте страницу подтверждения в браузере вручную');
      }
    } catch (err) {
      toast.error(failureText(err, 'Не удалось начать вход через TavrolinID'));
    } finally {
      setStarting(false);
    }
  };

  // Polls the browser sign-in until it completes, fails or runs out of time.
  useEffect(() => {
    if (mode !== 'browser' || !browser) return undefined;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      if (!alive) return;
      if (Date.now() >= browser.expiresAt) {
        setBrowserError('Время ожидания истекло. Начните вход заново.');
        return;
      }
      try {
        const answer = await api.call('AuthPollTavrolinID');
        // the launcher announces the sign-in before it answers, so this window may already be gone
        if (answer?.status === 'authenticated') {
          toast.success('Вы вошли через TavrolinID!');
          return;
        }
        if (!alive) return;
      } catch (err) {
        if (alive) setBrowserError(failureText(err, 'Не удалось завершить вход'));
        return;
      }
      timer = setTimeout(() => void tick(), POLL_INTERVAL_MS);
    };
    timer = setTimeout(() => void tick(), POLL_INTERVAL_MS);
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [mode, browser]);

  const cancelBrowser = () => {
    api.call('AuthCancelTavrolinID').catch((err: unknown) => console.warn('cancel browser sign-in failed', err));
    backToLogin();
  };

  const renewCodes = async () => {
    if (renewing) return;
    setRenewing(true);
    try {
      const answer = await api.call('AuthRenewRecoveryCodes', renewalTicket);
      const list = Array.isArray(answer?.recovery_codes) ? answer.recovery_codes : [];
      if (list.length !== RECOVERY_CODE_COUNT) throw new Error('API не вернул полный набор резервных кодов');
      setCodes(list);
      toast.success('Новые резервные коды созданы');
    } catch (err) {
      toast.error(failureText(err, 'Не удалось создать резервные коды'));
    } finally {
      setRenewing(false);
    }
  };

  const copyCodes = async () => {
    try {
      await navigator.clipboard.writeText(codes.join('\n'));
      toast.success('Резервные коды скопированы');
    } catch {
      toast.error('Не удалось скопировать коды');
    }
  };

  const completeRenewal = async () => {
    if (completing || codes.length !== RECOVERY_CODE_COUNT) return;
    setCompleting(true);
    try {
      await api.call('AuthCompleteRecoveryRenewal');
      toast.success('Вход выполнен!');
    } catch (err) {
      toast.error(failureText(err, 'Не удалось завершить вход'));
    } finally {
      setCompleting(false);
    }
  };

  return (
    <div className={`signin-card${visible ? ' visible' : ''}`} data-mode={mode}>
      {mode === 'login' && (
        <form className="signin-form" onSubmit={(e) => void submitLogin(e)} noValidate>
          <h1>Авторизация</h1>
          <label className="field">
            <span>Логин</span>
            <input
              name="login"
              value={login}
              spellCheck={false}
              autoComplete="username"
              onChange={(e) => setLogin(e.target.value)}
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
                onChange={(e) => setPassword(e.target.value)}
              />
              {password !== '' && (
                <button
                  type="button"
                  className="eye-button"
                  aria-label="Показать пароль"
                  onPointerDown={() => setShowPassword(true)}
                  onPointerUp={() => setShowPassword(false)}
                  onPointerLeave={() => setShowPassword(false)}
                  onBlur={() => setShowPassword(false)}
                >
                  👁
                </button>
              )}
            </span>
          </div>
          <label className="checkbox">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            <span>Запомнить меня</span>
          </label>
          <button type="submit" className="primary-button" disabled={busy}>
            Войти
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
          <button type="button" className="tavrolin-id-button" onClick={() => void startBrowser()} aria-busy={starting}>
            <span className="tid-mark" aria-hidden="true">T</span>
            <span className="tid-text">
              <span>{starting ? 'Открываем…' : 'Войти через TavrolinID'}</span>
              <small>Быстрый вход через браузер</small>
            </span>
            <span className="tid-arrow" aria-hidden="true">›</span>
          </button>
        </form>
      )}

      {mode === 'mfa' && (
        <form className="signin-form" onSubmit={(e) => void submitMfa(e)} noValidate>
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
                  onClick={() => {
                    setFactor(f);
                    setCode('');
                  }}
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
              placeholder={factorInfo[factor].placeholder}
              autoComplete="one-time-code"
              spellCheck={false}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
          <button type="submit" className="primary-button" disabled={busy}>
            Подтвердить
          </button>
          <a href="#back" className="back-link" onClick={(e) => { e.preventDefault(); backToLogin(); }}>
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
          <button type="button" className="secondary-button" onClick={() => openExternal(browser.authorizationUrl)}>
            Открыть TavrolinID снова
          </button>
          <button type="button" className="link-button" onClick={cancelBrowser}>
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
              <button type="button" className="primary-button" disabled={renewing} onClick={() => void renewCodes()}>
                {renewing ? 'Создаём коды…' : 'Создать новые коды'}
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
              <button type="button" className="secondary-button" onClick={() => void copyCodes()}>
                Скопировать все коды
              </button>
              <button
                type="button"
                className="primary-button"
                disabled={completing || codes.length !== RECOVERY_CODE_COUNT}
                onClick={() => void completeRenewal()}
              >
                {completing ? 'Завершаем вход…' : 'Я сохранил коды'}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
