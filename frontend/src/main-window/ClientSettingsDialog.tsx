import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge';
import type { ClientRepairResult, ClientSettings, ClientVerification, MemoryLimits, RepairProgressPayload } from '../bridge/types';
import { Modal } from '../components/Modal';
import { Spinner } from '../components/Spinner';
import { Switch } from '../components/Switch';
import { Tooltip } from '../components/Tooltip';
import { formatBytes } from '../format/bytes';
import { translateCount } from '../i18n/translate';
import { useSettings } from '../settings/SettingsProvider';
import { toast } from '../toast/toastStore';
import {
  commitMemory,
  defaultClientSettings,
  defaultLimits,
  mergeClientSettings,
  mergeLimits,
  repairProgressFor,
  repairProgressText,
  sliderFill,
  typeMemory,
} from './clientSettingsLogic';

type Maintenance = 'idle' | 'verifying' | 'repairing';

/** Where the dialog puts the focus when it opens: the memory field, or the file check. */
export type ClientSettingsFocus = 'memory' | 'maintenance';

export interface ClientSettingsDialogProps {
  open: boolean;
  serverCode: string;
  serverName: string;
  focus?: ClientSettingsFocus;
  onClose: () => void;
}

/** One server's client options and the check and repair of its files. */
export function ClientSettingsDialog({ open, serverCode, serverName, focus = 'memory', onClose }: ClientSettingsDialogProps) {
  const { t, settings: { language } } = useSettings();
  const [limits, setLimits] = useState<MemoryLimits>(defaultLimits);
  const [settings, setSettings] = useState<ClientSettings>({ ...defaultClientSettings, serverCode });
  const [memoryText, setMemoryText] = useState(String(defaultClientSettings.memoryMb));
  const [warning, setWarning] = useState('');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [maintenance, setMaintenance] = useState<Maintenance>('idle');
  const [result, setResult] = useState<ClientVerification | ClientRepairResult | null>(null);
  const [progress, setProgress] = useState<RepairProgressPayload | null>(null);
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  }, [onClose]);

  useEffect(() => {
    if (!open) return undefined;
    let alive = true;
    const off = api.on('client:repair-progress', (payload) => {
      const mine = repairProgressFor(payload, serverCode);
      if (mine && alive) setProgress(mine);
    });
    // the dialog is mounted for each opening, so its state starts cleared
    Promise.all([api.call('GetClientSettings', serverCode), api.call('GetMemoryLimits')]).then(
      ([s, l]) => {
        if (!alive) return;
        const merged = mergeClientSettings(s, serverCode);
        setSettings(merged);
        setLimits(mergeLimits(l));
        setMemoryText(String(merged.memoryMb));
        setLoading(false);
      },
      (err: unknown) => {
        if (!alive) return;
        console.warn('load client settings failed', err);
        toast.error(t('client.loadError'));
        onCloseRef.current();
      },
    );
    return () => {
      alive = false;
      off();
    };
    // the texts may change language while the dialog is open; the load runs once per opening
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, serverCode]);

  const busy = saving || maintenance !== 'idle';
  const close = () => {
    if (!busy) onClose();
  };

  const commit = (): number => {
    const c = commitMemory(memoryText, settings.memoryMb, limits);
    setMemoryText(c.text);
    setSettings((s) => ({ ...s, memoryMb: c.value }));
    if (c.aboveMaximum) setWarning(t('client.memory.maximum', { max: limits.maximumMemoryMb }));
    return c.value;
  };

  const verify = async () => {
    setMaintenance('verifying');
    setProgress(null);
    try {
      const r = await api.call('VerifyMinecraftClient', serverCode);
      setResult(r);
      if (r?.healthy) toast.success(t('client.verify.healthy'));
      else
        toast.error(
          t('client.verify.problems', {
            missing: r?.missingFiles ?? 0,
            extra: r?.extraFiles ?? 0,
            size: formatBytes(r?.missingBytes ?? 0, language),
          }),
          6000,
        );
    } catch (err) {
      console.warn('verify client failed', err);
      toast.error(t('client.verify.error'));
    } finally {
      setMaintenance('idle');
    }
  };

  const repair = async () => {
    setMaintenance('repairing');
    setProgress({ serverCode, progress: 0, downloadedBytes: 0, totalBytes: 0, currentFile: '', fileIndex: 0, fileTotal: 0, speedBps: 0 });
    try {
      const r = await api.call('RepairMinecraftClient', serverCode);
      setResult(r);
      const files = r?.downloadedFiles ?? 0;
      toast.success(translateCount(language, 'client.repair.done', files, { files, size: formatBytes(r?.downloadedBytes ?? 0, language) }));
    } catch (err) {
      console.warn('repair client failed', err);
      toast.error(t('client.repair.error'));
    } finally {
      setMaintenance('idle');
    }
  };

  const save = async () => {
    const memoryMb = commit();
    setSaving(true);
    try {
      const answer = await api.call('SaveClientSettings', serverCode, { ...settings, serverCode, memoryMb });
      setSettings(mergeClientSettings(answer, serverCode));
      toast.success(t('client.saved', { name: serverName }));
      onClose();
    } catch (err) {
      console.warn('save client settings failed', err);
      toast.error(t('client.saveError'));
    } finally {
      setSaving(false);
    }
  };

  const fill = sliderFill(settings.memoryMb, limits);
  const hint = (
    <>
      <p>{t('client.memory.description')}</p>
      <p>{t('client.memory.recommended', { value: limits.recommendedMemoryMb })}</p>
      <p>{t('client.memory.range', { min: limits.minimumMemoryMb, max: limits.maximumMemoryMb })}</p>
    </>
  );
  const healthBadge =
    result === null ? null : result.healthy ? (
      <span className="badge ok">{t('client.verify.healthyShort')}</span>
    ) : (
      <span className="badge problem">
        {t('client.verify.problemsShort', { missing: result.missingFiles ?? 0, extra: result.extraFiles ?? 0 })}
      </span>
    );

  return (
    <Modal
      open={open}
      title={t('client.title')}
      width={590}
      closeOnOverlay={!busy}
      onClose={close}
      titleAside={
        <>
          <span className="pill" title={serverName}>
            {serverName}
          </span>
          <Tooltip label={t('client.separate')} content={t('client.separate')} placement="bottom" />
        </>
      }
      footer={
        <>
          <button type="button" className="secondary-button" disabled={busy} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="primary-button" disabled={busy || loading} onClick={() => void save()}>
            {t('common.save')}
          </button>
        </>
      }
    >
      {loading ? (
        <Spinner label={t('launch.preparing')} />
      ) : (
        <div className="client-settings">
          <div className="settings-card">
            <span className="card-label">RAM</span>
            <div className="card-title">
              <span id="client-memory-title">{t('client.memory')}</span>
              <Tooltip label={t('client.memory')} content={hint} />
            </div>
            <div className="memory-row">
              <input
                className="memory-input"
                // the dialog's body appears once the settings are loaded: its first field takes the focus
                autoFocus={focus === 'memory'}
                inputMode="numeric"
                aria-labelledby="client-memory-title"
                value={memoryText}
                disabled={busy}
                onChange={(e) => {
                  const next = typeMemory(e.target.value, settings.memoryMb, limits);
                  setMemoryText(next.text);
                  setSettings((s) => ({ ...s, memoryMb: next.value }));
                  setWarning('');
                }}
                onBlur={() => commit()}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    commit();
                  }
                }}
              />
              <span className="memory-unit">{t('common.memoryUnit')}</span>
              <input
                type="range"
                className="memory-slider"
                aria-label={t('client.memory')}
                min={limits.minimumMemoryMb}
                max={limits.maximumMemoryMb}
                step={limits.sliderStepMb}
                value={settings.memoryMb}
                disabled={busy}
                style={{ ['--fill' as string]: `${fill}%` }}
                onChange={(e) => {
                  const v = Number(e.target.value);
                  setSettings((s) => ({ ...s, memoryMb: v }));
                  setMemoryText(String(v));
                  setWarning('');
                }}
              />
            </div>
            {warning && (
              <p className="field-warning" role="alert">
                {warning}
              </p>
            )}
          </div>
          <div className="settings-card row">
            <div className="card-title">
              <span>{t('client.fullscreen')}</span>
              <Tooltip label={t('client.fullscreen')} content={t('client.fullscreen.description')} />
            </div>
            <Switch
              label={t('client.fullscreen')}
              checked={settings.fullscreen}
              disabled={busy}
              onChange={(v) => setSettings((s) => ({ ...s, fullscreen: v }))}
            />
          </div>
          <div className="settings-card row">
            <div className="card-title">
              <span>{t('client.autoconnect')}</span>
              <Tooltip label={t('client.autoconnect')} content={t('client.autoconnect.description')} />
            </div>
            <Switch
              label={t('client.autoconnect')}
              checked={settings.autoConnect}
              disabled={busy}
              onChange={(v) => setSettings((s) => ({ ...s, autoConnect: v }))}
            />
          </div>
          <div className="settings-card">
            <span className="card-label">{t('client.maintenance')}</span>
            <div className="maintenance-head">
              <p className="muted">{t('client.maintenance.description')}</p>
              {healthBadge}
            </div>
            {maintenance === 'repairing' && progress && (
              <div className="repair-progress">
                <div className="progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress.progress)}>
                  <span className="progress-fill" style={{ width: `${progress.progress}%` }} />
                </div>
                <span className="repair-label">{repairProgressText(progress, language)}</span>
              </div>
            )}
            <div className="maintenance-actions">
              <button
                type="button"
                className="secondary-button"
                autoFocus={focus === 'maintenance'}
                disabled={maintenance !== 'idle' || saving}
                onClick={() => void verify()}
              >
                {maintenance === 'verifying' ? t('client.verify.running') : t('client.verify.button')}
              </button>
              <button type="button" className="secondary-button" disabled={maintenance !== 'idle' || saving} onClick={() => void repair()}>
                {maintenance === 'repairing' ? t('client.repair.running') : t('client.repair.button')}
              </button>
            </div>
          </div>
        </div>
      )}
    </Modal>
  );
}
