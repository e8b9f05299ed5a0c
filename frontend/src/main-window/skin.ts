import type { User } from '../bridge/types';

export const SKIN_CACHE_PREFIX = 'tavrolin.launcher.skin.v1:';

/** The default texture on the content host. */
export function defaultSkinUrl(content: string): string {
  return `${content}/minecraft/textures/default/skin.png`;
}

/** Where a user's 64×64 skin texture is loaded from. */
export function skinUrl(user: Pick<User, 'uuid' | 'minecraft_textures'> | null | undefined, content: string): string {
  const textures = user?.minecraft_textures;
  if (textures?.skin_url) return textures.skin_url;
  if (!user?.uuid) return defaultSkinUrl(content);
  let url = `${content}/minecraft/textures/${user.uuid}/skin.png`;
  if (textures?.skin_updated_at) url += `?v=${encodeURIComponent(textures.skin_updated_at)}`;
  return url;
}

export interface CachedSkin {
  sourceUrl: string;
  dataUrl: string;
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;

export function readCachedSkin(storage: Storage | null, uuid: string): CachedSkin | null {
  if (!storage || !uuid) return null;
  try {
    const raw = storage.getItem(SKIN_CACHE_PREFIX + uuid.toLowerCase());
    if (!raw) return null;
    const v = JSON.parse(raw) as Partial<CachedSkin>;
    if (typeof v.sourceUrl !== 'string' || typeof v.dataUrl !== 'string' || !v.dataUrl.startsWith('data:image/')) {
      return null;
    }
    return { sourceUrl: v.sourceUrl, dataUrl: v.dataUrl };
  } catch {
    return null;
  }
}

export function writeCachedSkin(storage: Storage | null, uuid: string, skin: CachedSkin): void {
  if (!storage || !uuid) return;
  try {
    storage.setItem(SKIN_CACHE_PREFIX + uuid.toLowerCase(), JSON.stringify(skin));
  } catch {
    // a full or disabled storage only costs a reload of the texture
  }
}

/**
 * Which picture to draw: a cached copy while its source URL is unchanged, else the source itself;
 * after a load error the cached copy (even of an older source) or the default texture.
 */
export function skinSource(cached: CachedSkin | null, source: string, failed: boolean, fallback: string): string {
  if (cached && (failed || cached.sourceUrl === source)) return cached.dataUrl;
  return failed ? fallback : source;
}

/** Face, side and top texel squares of the head, and of the hat layer over it. */
export const headFaces = {
  face: [8, 8],
  side: [0, 8],
  top: [8, 0],
} as const;
export const hatFaces = {
  face: [40, 8],
  side: [32, 8],
  top: [40, 0],
} as const;

type Faces = { face: readonly [number, number]; side: readonly [number, number]; top: readonly [number, number] };

function drawCube(ctx: CanvasRenderingContext2D, img: CanvasImageSource, size: number, offset: number, faces: Faces): void {
  // A small cube seen from the front, a little from the left and from above: the front face takes
  // the lower right 3/4, the side and the top are slanted strips in the rest.
  const front = size * 0.76;
  const depth = size - front;
  const x0 = offset + depth;
  const y0 = offset + depth;
  const k = front / 8;
  const d = depth / 8;
  const square = (t: readonly [number, number], a: number, b: number, c: number, e: number, fx: number, fy: number) => {
    ctx.setTransform(a, b, c, e, fx, fy);
    ctx.drawImage(img, t[0], t[1], 8, 8, 0, 0, 8, 8);
  };
  const scale = ctx.getTransform();
  ctx.save();
  const base = (a: number, b: number, c: number, e: number, fx: number, fy: number) => {
    const m = new DOMMatrix([a, b, c, e, fx, fy]);
    const r = scale.multiply(m);
    return [r.a, r.b, r.c, r.d, r.e, r.f] as const;
  };
  square(faces.top, ...base(k, 0, d, d, x0 - depth, y0 - depth));
  square(faces.side, ...base(d, d, 0, k, x0 - depth, y0 - depth));
  square(faces.face, ...base(k, 0, 0, k, x0, y0));
  ctx.restore();
}

/** Draws the head cube of a 64×64 skin into a square canvas of `size` CSS pixels. */
export function drawHead(canvas: HTMLCanvasElement, img: CanvasImageSource, size: number): void {
  const ratio = Math.max(1, Math.round(globalThis.devicePixelRatio || 1));
  canvas.width = size * ratio;
  canvas.height = size * ratio;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, size, size);
  // the hat layer is 1.08 times the head, so the head leaves room for it inside the canvas
  const head = Math.floor(size / 1.08);
  const hat = Math.round(head * 1.08);
  drawCube(ctx, img, head, (size - head) / 2, headFaces);
  drawCube(ctx, img, hat, (size - hat) / 2, hatFaces);
}
