import { createContext, useCallback, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import type { Api } from '../bridge/api';
import type { LauncherSettings } from '../bridge/types';
import { translate } from '../i18n/translate';
import type { TextKey, TextParams } from '../i18n/translate';
import { applySettingsToDocument } from './normalise';
import { SettingsStore } from './settingsStore';

export interface SettingsContextValue {
  settings: LauncherSettings;
  loading: boolean;
  t: (key: TextKey, params?: TextParams) => string;
  saveSettings: (settings: LauncherSettings) => Promise<LauncherSettings>;
  updateSettings: (patch: Partial<LauncherSettings>) => Promise<LauncherSettings>;
  resetSettings: () => Promise<LauncherSettings>;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

const lightQuery = '(prefers-color-scheme: light)';

function usePrefersLight(): boolean {
  const [light, setLight] = useState(() => window.matchMedia?.(lightQuery).matches ?? false);
  useEffect(() => {
    const mq = window.matchMedia?.(lightQuery);
    if (!mq) return undefined;
    const onChange = () => setLight(mq.matches);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, []);
  return light;
}

export function SettingsProvider({ api, children }: { api: Api; children: ReactNode }) {
  const [store] = useState(() => new SettingsStore(api));
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const prefersLight = usePrefersLight();

  useEffect(() => {
    applySettingsToDocument(document.documentElement, snapshot.settings, prefersLight);
  }, [snapshot.settings, prefersLight]);

  const language = snapshot.settings.language;
  const t = useCallback((key: TextKey, params?: TextParams) => translate(language, key, params), [language]);
  const value = useMemo<SettingsContextValue>(
    () => ({
      settings: snapshot.settings,
      loading: snapshot.loading,
      t,
      saveSettings: (s) => store.save(s),
      updateSettings: (p) => store.update(p),
      resetSettings: () => store.reset(),
    }),
    [snapshot, t, store],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error('useSettings must be used inside SettingsProvider');
  return value;
}

/** The language the settings last put on the document (Russian before they have). */
function documentText(key: TextKey, params?: TextParams): string {
  const lang = typeof document !== 'undefined' ? document.documentElement.lang : '';
  return translate(lang === 'en' ? 'en' : 'ru', key, params);
}

/**
 * The interface's texts for a shared control, which may also stand outside the settings (an error
 * screen, a page of controls alone): then in the language the settings last put on the document.
 */
export function useText(): (key: TextKey, params?: TextParams) => string {
  const value = useContext(SettingsContext);
  return value ? value.t : documentText;
}
