import { useEffect, useRef, useState } from 'react';
import type { User } from '../bridge/types';
import { hosts } from '../config';
import { defaultSkinUrl, drawHead, readCachedSkin, skinSource, skinUrl, writeCachedSkin } from './skin';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Copies a loaded texture into a data URL; a picture without CORS approval cannot be copied. */
function toDataUrl(img: HTMLImageElement): string | null {
  try {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext('2d')?.drawImage(img, 0, 0);
    return c.toDataURL('image/png');
  } catch {
    return null;
  }
}

/** The user's head drawn as a small cube from the 64×64 skin. */
export function SkinHead({ user, size }: { user: Pick<User, 'uuid' | 'minecraft_textures'> | null; size: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const source = skinUrl(user, hosts.content);
  const uuid = user?.uuid ?? '';
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    const cached = readCachedSkin(storage(), uuid);
    const src = skinSource(cached, source, failed === source, defaultSkinUrl(hosts.content));
    // A plain load: the content host sends no CORS header, and a load asking for one fails. The
    // picture still draws; it is kept only when the page may read it back (toDataUrl).
    const img = new Image();
    let alive = true;
    img.onload = () => {
      if (!alive || !canvas.current) return;
      drawHead(canvas.current, img, size);
      if (src === source && uuid) {
        const dataUrl = toDataUrl(img);
        if (dataUrl) writeCachedSkin(storage(), uuid, { sourceUrl: source, dataUrl });
      }
    };
    img.onerror = () => {
      if (alive && src === source) setFailed(source);
    };
    img.src = src;
    return () => {
      alive = false;
    };
  }, [source, uuid, size, failed]);

  return <canvas ref={canvas} className="skin-head" style={{ width: size, height: size }} aria-hidden="true" />;
}
