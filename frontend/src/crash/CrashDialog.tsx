import { Modal } from '../components/Modal';
import type { TextKey } from '../i18n/translate';
import { useSettings } from '../settings/SettingsProvider';
import { durationText, exitText } from './crashLogic';
import type { CrashAction, CrashHelp } from './crashLogic';

export interface CrashDialogProps {
  crash: CrashHelp;
  serverName: string;
  busy: boolean;
  onAction: (action: CrashAction) => void;
  onOpenConsole: () => void;
  onSaveDiagnostics: () => void;
  onClose: () => void;
}

/** How the game ended, its last lines, and the known cause with the one thing to do about it. */
export function CrashDialog({ crash, serverName, busy, onAction, onOpenConsole, onSaveDiagnostics, onClose }: CrashDialogProps) {
  const { t } = useSettings();
  const { exit, diagnosis } = crash;
  const early = exit.exitCode === 0 && !(typeof exit.signal === 'number' && exit.signal > 0);
  const id = diagnosis?.id;
  const title = id ? t(`crash.diagnosis.${id}.title` as TextKey) : t('crash.unknown.title');
  const hint = id ? t(`crash.diagnosis.${id}.hint` as TextKey) : t('crash.unknown.hint');
  const reportButton = crash.crashReport !== '' && diagnosis?.action !== 'crashReport';
  return (
    <Modal
      open
      title={early ? t('crash.titleEarly') : t('crash.title')}
      width={720}
      className="crash-modal"
      onClose={onClose}
      titleAside={
        <span className="pill" title={serverName}>
          {serverName}
        </span>
      }
      footer={
        <>
          <button type="button" className="secondary-button" onClick={onOpenConsole}>
            {t('crash.openConsole')}
          </button>
          <button type="button" className="secondary-button" disabled={busy} onClick={onSaveDiagnostics}>
            {t('crash.saveDiagnostics')}
          </button>
          <button type="button" className="secondary-button" onClick={onClose}>
            {t('common.close')}
          </button>
        </>
      }
    >
      <div className="crash-facts">
        <span className="crash-exit">{exitText(exit, t)}</span>
        <span>{t('crash.ranFor', { duration: durationText(exit.durationMs ?? 0, t) })}</span>
      </div>
      <section className={`crash-diagnosis${diagnosis ? ' known' : ''}`} aria-live="polite">
        <strong className="crash-diagnosis-title">{title}</strong>
        <p>{hint}</p>
        <div className="crash-actions">
          {diagnosis && (
            <button type="button" className="primary-button" data-action={diagnosis.action} onClick={() => onAction(diagnosis.action)}>
              {t(`crash.action.${diagnosis.action}` as TextKey)}
            </button>
          )}
          {reportButton && (
            <button type="button" className="secondary-button" data-action="crashReport" onClick={() => onAction('crashReport')}>
              {t('crash.openCrashReport')}
            </button>
          )}
        </div>
      </section>
      <h3 className="crash-lines-title">{t('crash.lastLines')}</h3>
      {crash.lines.length === 0 ? (
        <p className="muted">{t('crash.noLines')}</p>
      ) : (
        <pre className="crash-lines" tabIndex={0}>
          {crash.lines.join('\n')}
        </pre>
      )}
    </Modal>
  );
}
