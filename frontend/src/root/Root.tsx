import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../bridge';
import type { Api } from '../bridge/api';
import { KeyringNotice } from '../auth/keyringNotice';
import { SignInWindow } from '../auth/SignInWindow';
import { Spinner } from '../components/Spinner';
import { ToastContainer } from '../components/ToastContainer';
import { MainWindow } from '../main-window/MainWindow';
import { translate } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';
import type { Language } from '../bridge/types';
import { useSettings } from '../settings/SettingsProvider';
import { toast } from '../toast/toastStore';
import { InstallPage } from './InstallPage';
import { RootController } from './rootController';
import type { RootEnvironment } from './rootController';
import { StartupCard } from './StartupCard';
import { nextFrames } from './frames';

type TextFn = (key: TextKey, params?: TextParams) => string;

/** The page's environment; setText follows the player's language once the settings are known. */
export function browserEnvironment(bridge: Api): RootEnvironment & { setText(fn: TextFn, language: Language): void } {
  let text: TextFn = (key, params) => translate('ru', key, params);
  let current: Language = 'ru';
  return {
    setText: (fn, language) => {
      text = fn;
      current = language;
    },
    language: () => current,
    api: bridge,
    toastInfo: (message, duration) => toast.info(message, duration),
    frames: nextFrames,
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    now: () => performance.now(),
    text: (key, params) => text(key, params),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    focusPage: () => window.focus(),
    log: (message, err) => console.warn(message, err),
  };
}

/** Shows "unlock the keyring" while a keyring call waits for the player. */
function useKeyringNotice(): void {
  const { t } = useSettings();
  const text = useRef(t);
  useEffect(() => {
    text.current = t;
  }, [t]);
  useEffect(
    () =>
      new KeyringNotice({
        api,
        show: (m) => toast.info(m, 0),
        close: (h) => toast.close(h),
        text: () => text.current('auth.keyringWaiting'),
      }).start(),
    [],
  );
}

export function Root() {
  useKeyringNotice();
  const { t, settings } = useSettings();
  const [env] = useState(() => browserEnvironment(api));
  const [controller] = useState(() => new RootController(env));
  useEffect(() => {
    env.setText(t, settings.language);
    controller.languageChanged();
  }, [env, controller, t, settings.language]);
  useEffect(() => {
    void controller.start();
  }, [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const { card, bootOverlay } = state;

  let screen;
  if (state.installState) {
    screen = <InstallPage state={state.installState} onClose={controller.quit} />;
  } else if (card.open) {
    screen = (
      <div className="startup-screen">
        <StartupCard
          title={card.title}
          subtitle={card.subtitle}
          error={card.error}
          progress={card.progress}
          meta={card.meta}
          waiting={card.waiting}
          onClose={controller.quit}
        />
      </div>
    );
  } else {
    screen = (
      <>
        {state.view === 'authed' && state.user && (
          <MainWindow
            initialUser={state.user}
            initialServers={state.servers}
            initialServersError={state.serversError}
            initialConnectivity={state.connectivity}
            onFirstViewReady={controller.mainViewReady}
          />
        )}
        {state.view === 'guest' && <SignInWindow />}
        {bootOverlay.shown && (
          <div className={`boot-overlay${bootOverlay.visible ? ' visible' : ''}`}>
            <Spinner label={t('auth.launching')} />
          </div>
        )}
      </>
    );
  }

  return (
    <div className="app-root">
      {screen}
      <ToastContainer />
    </div>
  );
}
