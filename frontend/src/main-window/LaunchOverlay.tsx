import { CloseIcon } from '../components/icons';
import type { Language } from '../bridge/types';
import { formatBytes, formatSpeed } from '../format/bytes';
import { useSettings } from '../settings/SettingsProvider';
import { LAUNCH_ERROR_TITLE } from './launchLogic';
import type { LaunchState } from './launchLogic';
import type { OverlayState } from './mainWindowController';

/** The texts the overlay shows for a launch record. */
export function overlayTexts(launch: LaunchState, lastSpeed: number, language: Language = 'ru') {
  const error = launch.error;
  const speed = launch.speedBps !== null && launch.speedBps > 0 ? launch.speedBps : lastSpeed;
  const bytes =
    launch.downloadedBytes !== null && launch.totalBytes !== null && launch.totalBytes > 0
      ? `${formatBytes(launch.downloadedBytes, language)} / ${formatBytes(launch.totalBytes, language)}`
      : '';
  return {
    title: error ? LAUNCH_ERROR_TITLE : 'Загрузка клиента',
    message: error || launch.message || 'Подготовка...',
    percent: !error && launch.progress !== null ? `${Math.round(launch.progress)}%` : '',
    bytes: error ? '' : bytes,
    speed: error ? '' : formatSpeed(speed, language),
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
}

/** Follows a launch from preparation to the game's start, or shows why it failed. */
export function LaunchOverlay({ overlay, launching, lastSpeed, serverName, onCancel, onOpen, onDismiss }: LaunchOverlayProps) {
  const { settings } = useSettings();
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
              Отменить
            </button>
          )}
          {l.error && !launching && (
            <button
              type="button"
              className="icon-only"
              aria-label="Закрыть"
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
            </div>
          </>
        )}
      </div>
    </div>
  );
}
