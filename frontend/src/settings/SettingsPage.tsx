import { useState } from 'react';
import type { ReactNode } from 'react';
import { api } from '../bridge';
import type { GameLaunchBehavior, Language, LauncherSettings, ThemeId } from '../bridge/types';
import { Select } from '../components/Select';
import { Spinner } from '../components/Spinner';
import { Switch } from '../components/Switch';
import { Tooltip } from '../components/Tooltip';
import type { TextKey } from '../i18n/translate';
import { toast } from '../toast/toastStore';
import { useSettings } from './SettingsProvider';

const themes: ReadonlyArray<{ value: ThemeId; key: TextKey }> = [
  { value: 'system', key: 'settings.theme.system' },
  { value: 'dark', key: 'settings.theme.dark' },
  { value: 'light', key: 'settings.theme.light' },
];
const languages: ReadonlyArray<{ value: Language; key: TextKey }> = [
  { value: 'ru', key: 'settings.language.ru' },
  { value: 'en', key: 'settings.language.en' },
];
const behaviours: ReadonlyArray<{ value: GameLaunchBehavior; key: TextKey }> = [
  { value: 'default', key: 'settings.launchBehavior.default' },
  { value: 'tray', key: 'settings.launchBehavior.tray' },
  { value: 'close', key: 'settings.launchBehavior.close' },
];

function Row({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-label">
        <span>{label}</span>
        {hint && <Tooltip label={label} content={hint} placement="right" />}
      </div>
      <div className="settings-row-control">{children}</div>
    </div>
  );
}

/** The launcher settings: interface preferences and service actions. */
export function SettingsPage() {
  const { settings, loading, t, updateSettings, resetSettings } = useSettings();
  const [exporting, setExporting] = useState(false);
  const [resetting, setResetting] = useState(false);

  if (loading) {
    return (
      <div className="servers-state">
        <Spinner label={t('launch.preparing')} />
      </div>
    );
  }

  const change = <K extends keyof LauncherSettings>(key: K, value: LauncherSettings[K]) => {
    updateSettings({ [key]: value } as Partial<LauncherSettings>).catch((err: unknown) => {
      console.warn('save launcher settings failed', err);
      toast.error(t('settings.saveError'));
    });
  };

  const openFolder = (op: 'OpenLauncherLogsFolder' | 'OpenLauncherDataFolder') => {
    api.call(op).catch((err: unknown) => {
      console.warn(`${op} failed`, err);
      toast.error(t('settings.openError'));
    });
  };

  const exportDiagnostics = async () => {
    if (exporting) return;
    setExporting(true);
    try {
      const result = await api.call('ExportDiagnostics');
      toast.success(t('settings.diagnostics.exported', { path: result?.path ?? '' }), 6000);
    } catch (err) {
      console.warn('export diagnostics failed', err);
      toast.error(t('settings.diagnostics.exportError'));
    } finally {
      setExporting(false);
    }
  };

  const reset = async () => {
    if (resetting) return;
    setResetting(true);
    try {
      await resetSettings();
      toast.success(t('settings.resetDone'));
    } catch (err) {
      console.warn('reset launcher settings failed', err);
      toast.error(t('settings.resetError'));
    } finally {
      setResetting(false);
    }
  };

  return (
    <div className="settings-page">
      <section className="settings-section" aria-labelledby="settings-appearance">
        <h2 id="settings-appearance">{t('settings.appearance')}</h2>
        <Row label={t('settings.theme')}>
          <Select
            label={t('settings.theme')}
            value={settings.theme}
            options={themes.map((o) => ({ value: o.value, label: t(o.key) }))}
            onChange={(v) => change('theme', v)}
          />
        </Row>
        <Row label={t('settings.language')}>
          <Select
            label={t('settings.language')}
            value={settings.language}
            options={languages.map((o) => ({ value: o.value, label: t(o.key) }))}
            onChange={(v) => change('language', v)}
          />
        </Row>
        <Row label={t('settings.launchBehavior')} hint={t('settings.launchBehavior.description')}>
          <Select
            label={t('settings.launchBehavior')}
            value={settings.gameLaunchBehavior}
            options={behaviours.map((o) => ({ value: o.value, label: t(o.key) }))}
            onChange={(v) => change('gameLaunchBehavior', v)}
          />
        </Row>
        <Row label={t('settings.developer')} hint={t('settings.developer.description')}>
          <Switch label={t('settings.developer')} checked={settings.developerMode} onChange={(v) => change('developerMode', v)} />
        </Row>
      </section>
      <section className="settings-section" aria-labelledby="settings-diagnostics">
        <h2 id="settings-diagnostics">{t('settings.diagnostics')}</h2>
        <div className="settings-actions">
          <button type="button" className="secondary-button" onClick={() => openFolder('OpenLauncherLogsFolder')}>
            {t('settings.logs')}
          </button>
          <button type="button" className="secondary-button" onClick={() => openFolder('OpenLauncherDataFolder')}>
            {t('settings.data')}
          </button>
          <button type="button" className="secondary-button" disabled={exporting} onClick={() => void exportDiagnostics()}>
            {exporting ? t('settings.diagnostics.exporting') : t('settings.diagnostics.export')}
          </button>
        </div>
        <Row label={t('settings.reset')} hint={t('settings.reset.description')}>
          <button type="button" className="danger-button" disabled={resetting} onClick={() => void reset()}>
            {t('settings.reset.button')}
          </button>
        </Row>
      </section>
    </div>
  );
}
