import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { placeTooltip } from './selectLogic';
import type { Side } from './selectLogic';

export interface TooltipProps {
  label: string;
  content: ReactNode;
  placement?: Side;
}

export function Tooltip({ label, content, placement = 'top' }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);
  const markerRef = useRef<HTMLButtonElement>(null);
  const helpId = useId();
  const popupRef = useRef<HTMLDivElement>(null);

  const place = useCallback(() => {
    const m = markerRef.current?.getBoundingClientRect();
    const p = popupRef.current?.getBoundingClientRect();
    if (!m || !p) return;
    setPos(placeTooltip(m, p, placement, { width: window.innerWidth, height: window.innerHeight }));
  }, [placement]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [open, place]);

  // Escape hides the help, as it does any popup
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  return (
    <span className="tooltip" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        ref={markerRef}
        type="button"
        className="tooltip-marker"
        aria-label={label}
        aria-describedby={helpId}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onClick={() => setOpen((v) => !v)}
      >
        i
      </button>
      {/* the help is always in the page, so that the marker's description is read with its name */}
      <span id={helpId} hidden>
        {content}
      </span>
      {open && (
        <div
          ref={popupRef}
          // shown for the eye; the marker's description already carries the text
          aria-hidden="true"
          className="tooltip-popup"
          style={{ position: 'fixed', top: pos?.top ?? -9999, left: pos?.left ?? -9999 }}
        >
          {content}
        </div>
      )}
    </span>
  );
}
