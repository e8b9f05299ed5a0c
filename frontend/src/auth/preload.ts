/** How long the sign-in window waits for its pictures before it goes on with what it has. */
export const PRELOAD_LIMIT_MS = 4000;

/**
 * Loads pictures into the cache; a picture that fails still counts as done, and a host that does
 * not answer holds the wait for at most `limitMs` (the page's fallback background shows instead).
 */
export function preloadImages(
  urls: readonly string[],
  limitMs = PRELOAD_LIMIT_MS,
  load: (url: string) => Promise<void> = loadImage,
): Promise<void> {
  const all = Promise.all(urls.map((url) => load(url).catch(() => undefined))).then(() => undefined);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  return Promise.race([all, limit]).finally(() => clearTimeout(timer));
}

function loadImage(url: string): Promise<void> {
  return new Promise<void>((resolve) => {
    const img = new Image();
    img.onload = () => resolve();
    img.onerror = () => resolve();
    img.src = url;
  });
}
