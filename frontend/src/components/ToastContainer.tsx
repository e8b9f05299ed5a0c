import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { ReactNode, RefObject } from 'react';
import { TOAST_HIDE_MS, toastStore } from '../toast/toastStore';
import type { ToastType } from '../toast/toastStore';
import { chooseToastPlace } from '../toast/placement';
import type { Rect, ToastPlace } from '../toast/placement';
import { CloseIcon, ErrorIcon, InfoIcon, SuccessIcon, WarningIcon } from './icons';
import { useText } from '../settings/SettingsProvider';

const toastIcons: Record<ToastType, ReactNode> = {
  success: <SuccessIcon />,
  error: <ErrorIcon />,
  warning: <WarningIcon />,
  info: <InfoIcon />,
};
import type { Toast } from '../toast/toastStore';

function ToastItem({ toast }: { toast: Toast }) {
  const t = useText();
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
      <button type="button" className="toast-close" aria-label={t('common.close')} onClick={() => setHiding(true)}>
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

// Windows this low show the toasts in their top strip (the @media rule of toasts.css).
const STRIP_WINDOW_HEIGHT = 200;

// What a toast must never cover: the enabled controls, and the recovery codes, which the player
// copies off the screen.
const controlSelector =
  'button:not(:disabled), a[href], input:not(:disabled), select, textarea, [role="button"], [role="tab"], [role="switch"], .recovery-codes';

function controlRects(container: HTMLElement): Rect[] {
  const out: Rect[] = [];
  for (const el of document.querySelectorAll<HTMLElement>(controlSelector)) {
    if (container.contains(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    out.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  }
  return out;
}

/**
 * Keeps the toasts where no enabled control is: whenever they or the page change, the stack moves
 * to the lowest free place on the right, else on the left, else in the middle.
 */
function useToastPlace(ref: RefObject<HTMLDivElement | null>, count: number): ToastPlace | null {
  const [place, setPlace] = useState<ToastPlace | null>(null);
  useLayoutEffect(() => {
    const container = ref.current;
    if (!container || count === 0) return undefined;
    let frame = 0;
    const place = () => {
      frame = 0;
      // the start-up card keeps a strip of its own for a one-line toast (toasts.css)
      if (window.innerHeight <= STRIP_WINDOW_HEIGHT) {
        setPlace(null);
        return;
      }
      const { width, height } = container.getBoundingClientRect();
      const next = chooseToastPlace({ width: window.innerWidth, height: window.innerHeight }, { width, height }, controlRects(container));
      setPlace((p) => (p && p.side === next.side && p.top === next.top ? p : next));
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(place);
    };
    place();
    const observer = new MutationObserver((records) => {
      if (records.some((r) => !container.contains(r.target))) schedule();
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'class', 'style', 'hidden'] });
    const resize = new ResizeObserver(schedule);
    resize.observe(container);
    window.addEventListener('resize', schedule);
    return () => {
      observer.disconnect();
      resize.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [ref, count]);
  return place;
}

export function ToastContainer() {
  const toasts = useSyncExternalStore(toastStore.subscribe, toastStore.getSnapshot);
  const ref = useRef<HTMLDivElement>(null);
  const place = useToastPlace(ref, toasts.length);
  return (
    <div
      ref={ref}
      className={place ? `toast-container at-${place.side}` : 'toast-container'}
      style={place ? { top: place.top, bottom: 'auto' } : undefined}
      aria-live="polite"
    >
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}
