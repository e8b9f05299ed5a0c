import { useEffect, useRef, useState } from 'react';
import { Spinner } from '../components/Spinner';
import { useSettings } from '../settings/SettingsProvider';

export const SLIDE_INTERVAL_MS = 10_000;

export function Slideshow({ images }: { images: readonly string[] }) {
  const { t } = useSettings();
  const [settled, setSettled] = useState(0);
  const [active, setActive] = useState(0);
  const [shift, setShift] = useState({ x: 0, y: 0 });
  const counted = useRef(new Set<number>());
  const ready = settled >= images.length;

  const settle = (index: number) => {
    if (counted.current.has(index)) return;
    counted.current.add(index);
    setSettled(counted.current.size);
  };

  useEffect(() => {
    if (!ready || images.length < 2) return undefined;
    const timer = setInterval(() => setActive((i) => (i + 1) % images.length), SLIDE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [ready, images.length]);

  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      setShift({
        x: (e.clientX / window.innerWidth - 0.5) * 10,
        y: (e.clientY / window.innerHeight - 0.5) * 10,
      });
    };
    window.addEventListener('mousemove', onMove);
    return () => window.removeEventListener('mousemove', onMove);
  }, []);

  return (
    <div className="slideshow" aria-hidden={ready ? 'true' : undefined}>
      {images.map((src, i) => (
        <img
          key={src}
          src={src}
          alt=""
          className={`slide${i === active ? ' active' : ''}`}
          style={{ transform: `translate(${shift.x}px, ${shift.y}px) scale(1.05)` }}
          onLoad={() => settle(i)}
          onError={() => settle(i)}
        />
      ))}
      {!ready && (
        <div className="slideshow-loader">
          <Spinner label={t('auth.loading')} />
        </div>
      )}
    </div>
  );
}
