import { useCallback, useLayoutEffect, useRef, useState } from 'react';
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
  const markerRef = useRef<HTMLSpanElement>(null);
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

  return (
    <span className="tooltip" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <span ref={markerRef} className="tooltip-marker" tabIndex={0} aria-label={label} onFocus={() => setOpen(true)} onBlur={() => setOpen(false)}>
        i
      </span>
      {open && (
        <div
          ref={popupRef}
          role="tooltip"
          className="tooltip-popup"
          style={{ position: 'fixed', top: pos?.top ?? -9999, left: pos?.left ?? -9999 }}
        >
          {content}
        </div>
      )}
    </span>
  );
}
