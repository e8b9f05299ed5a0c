import { describe, expect, it } from 'vitest';
import { readCachedSkin, SKIN_CACHE_PREFIX, skinSource, skinUrl, writeCachedSkin } from './skin';

const content = 'https://cdn.example';
const textures = (skin_url: string, skin_updated_at: string) => ({ has_skin: true, skin_url, skin_updated_at });

describe('skin texture', () => {
  it.each([
    [{ uuid: 'abc', minecraft_textures: textures('https://x/skin.png', '') }, 'https://x/skin.png'],
    [{ uuid: 'abc', minecraft_textures: textures('', '2025-03-14T06:26:53+03:00') }, `${content}/minecraft/textures/abc/skin.png?v=2025-03-14T06%3A26%3A53%2B03%3A00`],
    [{ uuid: 'abc', minecraft_textures: null }, `${content}/minecraft/textures/abc/skin.png`],
    [{ uuid: '', minecraft_textures: null }, `${content}/minecraft/textures/default/skin.png`],
    [null, `${content}/minecraft/textures/default/skin.png`],
  ])('%#', (user, url) => {
    expect(skinUrl(user, content)).toBe(url);
  });

  it('caches under the lower-cased uuid and reuses a copy only while its source is unchanged', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    writeCachedSkin(storage, 'ABC-1', { sourceUrl: 'u1', dataUrl: 'data:image/png;base64,AAA' });
    expect([...store.keys()]).toEqual([`${SKIN_CACHE_PREFIX}abc-1`]);
    const cached = readCachedSkin(storage, 'abc-1');
    expect(skinSource(cached, 'u1', false, 'default')).toBe('data:image/png;base64,AAA');
    expect(skinSource(cached, 'u2', false, 'default')).toBe('u2');
    // a failed load of a new source falls back to the cached copy, and without one to the default
    expect(skinSource(cached, 'u2', true, 'default')).toBe('data:image/png;base64,AAA');
    expect(skinSource(null, 'u2', true, 'default')).toBe('default');
    // a damaged or foreign record is ignored
    store.set(`${SKIN_CACHE_PREFIX}abc-1`, '{"sourceUrl":"u1","dataUrl":"javascript:alert(1)"}');
    expect(readCachedSkin(storage, 'abc-1')).toBeNull();
    store.set(`${SKIN_CACHE_PREFIX}abc-1`, 'not json');
    expect(readCachedSkin(storage, 'abc-1')).toBeNull();
  });
});
