import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { ReactNode } from 'react';
import { TOAST_HIDE_MS, toastStore } from '../toast/toastStore';
import type { ToastType } from '../toast/toastStore';
import { CloseIcon, ErrorIcon, InfoIcon, SuccessIcon, WarningIcon } from './icons';

const toastIcons: Record<ToastType, ReactNode> = {
  success: <SuccessIcon />,
  error: <ErrorIcon />,
  warning: <WarningIcon />,
  info: <InfoIcon />,
};
import type { Toast } from '../toast/toastStore';

function ToastItem({ toast }: { toast: Toast }) {
  const [visible, setVisible] = useState(false);
  const [hiding, setHiding] = useState(false);
  const [paused, setPaused] = useState(false);
  const remaining = useRef(toast.duration);
  const startedAt = useRef(0);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (hiding) {
      const timer = setTimeout(() => toastStore.close(toast.id), TOAST_HIDE_MS);
      return () => clearTimeout(timer);
    }
    if (toast.duration <= 0 || paused) return undefined;
    startedAt.current = Date.now();
    const timer = setTimeout(() => setHiding(true), remaining.current);
    return () => {
      clearTimeout(timer);
      remaining.current = Math.max(0, remaining.current - (Date.now() - startedAt.current));
    };
  }, [hiding, paused, toast.duration, toast.id]);

  return (
    <div
      className={`toast toast-${toast.type}${visible && !hiding ? ' visible' : ''}`}
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      onMouseEnter={() => setPaused(true)}
      onMouseLeave={() => setPaused(false)}
    >
      <span className="toast-icon" aria-hidden="true">
        {toastIcons[toast.type]}
      </span>
      <span className="toast-message">{toast.message}</span>
      <button type="button" className="toast-close" aria-label="Закрыть" onClick={() => setHiding(true)}>
        <CloseIcon size={12} />
      </button>
      {toast.duration > 0 && (
        <span
          className="toast-progress"
          style={{ animationDuration: `${toast.duration}ms`, animationPlayState: paused || hiding ? 'paused' : 'running' }}
        />
      )}
    </div>
  );
}

export function ToastContainer() {
  const toasts = useSyncExternalStore(toastStore.subscribe, toastStore.getSnapshot);
  return (
    <div className="toast-container" aria-live="polite">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}
