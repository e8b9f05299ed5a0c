import { CloseIcon } from '../components/icons';
import type { Language } from '../bridge/types';
import { formatBytes, formatEta, formatSpeed } from '../format/bytes';
import { hasText, translate, translateCount } from '../i18n/translate';
import { useSettings } from '../settings/SettingsProvider';
import type { LaunchState } from './launchLogic';
import type { OverlayState } from './mainWindowController';

/** The line of the stage or download: the page's words for its code, else the launcher's sentence. */
export function stepText(launch: LaunchState, language: Language): string {
  const { code, fileIndex, fileCount } = launch;
  if (code === 'launch.progress.filesDone' && fileCount !== null) {
    return translateCount(language, code, fileCount, { count: fileCount });
  }
  if (code === 'launch.progress.files') {
    if (fileIndex !== null && fileCount !== null) return translate(language, code, { index: fileIndex, count: fileCount });
  } else if (code && hasText(code)) {
    return translate(language, code);
  }
  return launch.message || translate(language, 'launch.waiting');
}

/** The texts the overlay shows for a launch record. */
export function overlayTexts(launch: LaunchState, lastSpeed: number, language: Language = 'ru') {
  const error = launch.error;
  const speed = launch.speedBps !== null && launch.speedBps > 0 ? launch.speedBps : lastSpeed;
  const known = launch.downloadedBytes !== null && launch.totalBytes !== null && launch.totalBytes > 0;
  const bytes = known
    ? `${formatBytes(launch.downloadedBytes ?? 0, language)} / ${formatBytes(launch.totalBytes ?? 0, language)}`
    : '';
  const eta = known ? formatEta((launch.totalBytes ?? 0) - (launch.downloadedBytes ?? 0), speed, language) : '';
  return {
    title: error ? (launch.errorTitle ?? translate(language, 'launch.errorTitle')) : translate(language, 'launch.downloadTitle'),
    message: error || stepText(launch, language),
    percent: !error && launch.progress !== null ? `${Math.round(launch.progress)}%` : '',
    bytes: error ? '' : bytes,
    speed: error ? '' : formatSpeed(speed, language),
    eta: error ? '' : eta,
    indeterminate: !error && launch.progress === null,
  };
}

interface LaunchOverlayProps {
  overlay: OverlayState;
  launching: boolean;
  lastSpeed: number;
  serverName: string;
  onCancel: () => void;
  onOpen: () => void;
  onDismiss: () => void;
  /** Runs the failed launch again; absent when there is nothing to run again. */
  onRetry?: () => void;
}

/** Follows a launch from preparation to the game's start, or shows why it failed. */
export function LaunchOverlay({ overlay, launching, lastSpeed, serverName, onCancel, onOpen, onDismiss, onRetry }: LaunchOverlayProps) {
  const { settings, t } = useSettings();
  if (!overlay.present) return null;
  const l = overlay.launch;
  const text = overlayTexts(l, lastSpeed, settings.language);
  const width = l.progress !== null ? Math.min(100, Math.max(0, l.progress)) : 0;
  return (
    <div className={`launch-overlay${overlay.visible ? ' visible' : ''}${l.error ? ' failed' : ''}`} >
      <div className="launch-card" onClick={onOpen}>
        <div className="launch-head">
          <div className="launch-titles">
            <span className="launch-title">{text.title}</span>
            <span className="launch-server" title={serverName}>
              {serverName}
            </span>
          </div>
          {l.cancellable && !l.error && (
            <button
              type="button"
              className="secondary-button launch-cancel"
              onClick={(e) => {
                e.stopPropagation();
                onCancel();
              }}
            >
              {t('servers.cancel')}
            </button>
          )}
          {l.error && !launching && onRetry && (
            <button
              type="button"
              className="secondary-button launch-retry"
              onClick={(e) => {
                e.stopPropagation();
                onRetry();
              }}
            >
              {t('common.retry')}
            </button>
          )}
          {l.error && !launching && (
            <button
              type="button"
              className="icon-only"
              aria-label={t('common.close')}
              onClick={(e) => {
                e.stopPropagation();
                onDismiss();
              }}
            >
              <CloseIcon size={12} />
            </button>
          )}
        </div>
        {/* only the status line is read aloud as it changes; the numbers below tick too often */}
        <p className="launch-message clamp-2" title={text.message} role="status" aria-live="polite">
          {text.message}
        </p>
        {!l.error && (
          <>
            <div
              className="progress-bar"
              role="progressbar"
              aria-label={text.title}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={text.indeterminate ? undefined : width}
            >
              <span className={`progress-fill${text.indeterminate ? ' indeterminate' : ''}`} style={text.indeterminate ? undefined : { width: `${width}%` }} />
            </div>
            <div className="launch-meta">
              <span>{text.percent}</span>
              <span>{text.bytes}</span>
              <span>{text.speed}</span>
              <span>{text.eta}</span>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
