import { useLayoutEffect, useRef, useState } from 'react';
import type { CSSProperties } from 'react';
import iconUrl from '../assets/icon.png';
import { api } from '../bridge';
import { CloseIcon } from '../components/icons';
import { Spinner } from '../components/Spinner';
import { marqueeFor } from './marquee';
import { useSettings } from '../settings/SettingsProvider';

export interface StartupCardProps {
  title: string;
  subtitle?: string;
  error?: string;
  progress?: number | null;
  meta?: string;
  waiting?: boolean;
  onClose: () => void;
}

function ScrollingMeta({ text }: { text: string }) {
  const boxRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLSpanElement>(null);
  const [scroll, setScroll] = useState<{ distance: number; seconds: number } | null>(null);
  useLayoutEffect(() => {
    const measure = () => {
      const box = boxRef.current;
      const content = textRef.current;
      if (!box || !content) return;
      setScroll(marqueeFor(content.scrollWidth, box.clientWidth));
    };
    measure();
    // The text's width changes once the web font has loaded, which may be after the first measure.
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    let current = true;
    void fonts?.ready.then(() => {
      if (current) measure();
    });
    fonts?.addEventListener?.('loadingdone', measure);
    window.addEventListener('resize', measure);
    return () => {
      current = false;
      fonts?.removeEventListener?.('loadingdone', measure);
      window.removeEventListener('resize', measure);
    };
  }, [text]);
  const style = scroll
    ? ({ '--marquee-distance': `-${scroll.distance}px`, animationDuration: `${scroll.seconds}s` } as CSSProperties)
    : undefined;
  return (
    <div className="card-meta" ref={boxRef} title={text}>
      <span ref={textRef} className={`card-meta-text${scroll ? ' scrolling' : ''}`} style={style}>
        {text}
      </span>
    </div>
  );
}

export function StartupCard({ title, subtitle, error, progress = null, meta = '', waiting = false, onClose }: StartupCardProps) {
  const { t } = useSettings();
  const waitingText = t('boot.internetText');
  const hasProgress = progress !== null || waiting;
  const percent = Math.min(100, Math.max(0, progress ?? 0));
  return (
    <section
      className="startup-card"
      aria-label={title}
      onMouseDown={(e) => {
        // the card is the whole frameless window: a press outside its button moves it
        if (e.button !== 0 || (e.target as Element).closest('button')) return;
        try {
          api.runtime.startDrag();
        } catch (err) {
          console.warn('window drag failed', err);
        }
      }}
    >
      <button type="button" className="card-close" aria-label={t('boot.closeLauncher')} title={t('common.close')} onClick={onClose}>
        <CloseIcon size={12} />
      </button>
      <img className="card-logo" src={iconUrl} alt="" width={44} height={44} />
      <div className="card-body">
        <h1 className="card-title">{title}</h1>
        {error ? (
          <p className="card-error clamp-2" role="alert" title={error}>
            {error}
          </p>
        ) : (
          <>
            <p className="card-subtitle clamp-1" title={subtitle || undefined}>
              {subtitle || t('boot.preparing')}
            </p>
            {hasProgress ? (
              <div className="card-progress">
                {waiting ? (
                  <div className="progress-bar waiting" role="progressbar" aria-label={waitingText} aria-valuetext={waitingText}>
                    <span className="progress-fill indeterminate" />
                  </div>
                ) : (
                  <div
                    className="progress-bar"
                    role="progressbar"
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={Math.round(percent)}
                  >
                    <span className="progress-fill" style={{ width: `${percent}%` }} />
                  </div>
                )}
                {meta && <ScrollingMeta text={meta} />}
              </div>
            ) : (
              <Spinner />
            )}
          </>
        )}
      </div>
    </section>
  );
}
