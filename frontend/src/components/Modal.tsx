import { useEffect, useRef } from 'react';
import type { ReactNode } from 'react';
import { useFocusTrap } from './focusTrap';
import { CloseIcon } from './icons';
import { useText } from '../settings/SettingsProvider';

export interface ModalProps {
  open: boolean;
  title?: string;
  titleAside?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  width?: number;
  closeOnOverlay?: boolean;
  /** Added to the card's class, for dialogs laid out their own way. */
  className?: string;
}

export function Modal({ open, title, titleAside, children, footer, onClose, width = 560, closeOnOverlay = true, className }: ModalProps) {
  const t = useText();
  const onCloseRef = useRef(onClose);
  const cardRef = useRef<HTMLDivElement>(null);
  useFocusTrap(cardRef, open);
  useEffect(() => {
    onCloseRef.current = onClose;
  }, [onClose]);

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      (document.activeElement as HTMLElement | null)?.blur?.();
      onCloseRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [open]);

  if (!open) return null;
  return (
    <div className="modal-overlay" onClick={() => closeOnOverlay && onClose()}>
      <div
        ref={cardRef}
        tabIndex={-1}
        className={className ? `modal-card ${className}` : 'modal-card'}
        role="dialog"
        aria-modal="true"
        aria-label={title || t('common.dialog')}
        style={{ width }}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="modal-header">
          <div className="modal-title">
            {title && <h2>{title}</h2>}
            {titleAside}
          </div>
          <button type="button" className="modal-close" aria-label={t('common.close')} onClick={onClose}>
            <CloseIcon />
          </button>
        </header>
        <div className="modal-body">{children}</div>
        {footer && <footer className="modal-footer">{footer}</footer>}
      </div>
    </div>
  );
}
