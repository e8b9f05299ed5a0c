import { describe, expect, it } from 'vitest';
import { en } from './en';
import { ru } from './ru';
import { translate } from './translate';

const tables = {
  ru: { greet: 'Привет, {name}! {name}?', onlyRu: 'Только по-русски', both: 'Оба' },
  en: { greet: 'Hello, {name}! {name}?', both: 'Both' },
};

describe('translate', () => {
  it.each([
    ['en', 'both', undefined, 'Both'],
    ['ru', 'both', undefined, 'Оба'],
    ['en', 'onlyRu', undefined, 'Только по-русски'],
    ['en', 'missing.key', undefined, 'missing.key'],
    ['en', 'greet', { name: 'Alex' }, 'Hello, Alex! Alex?'],
    ['ru', 'greet', { other: 1 }, 'Привет, {name}! {name}?'],
  ] as const)('%s %s', (lang, key, params, expected) => {
    expect(translate(lang, key, params, tables)).toBe(expected);
  });

  it('has every Russian key in English, plus the English-only settings heading', () => {
    expect(Object.keys(ru)).toHaveLength(159);
    const missing = Object.keys(ru).filter((k) => !(k in en));
    expect(missing).toEqual([]);
    expect(Object.keys(en).filter((k) => !(k in ru)).sort()).toEqual(['settings.subtitle', 'settings.title']);
  });

  it('fills placeholders in the real tables', () => {
    expect(translate('en', 'servers.online', { online: 3, max: 50 })).toBe('Online: 3 / 50');
    expect(translate('ru', 'client.repair.progress', { progress: 40, current: '1 MB', total: '2 MB' })).toBe(
      '40% · 1 MB из 2 MB',
    );
    expect(translate('ru', 'settings.title')).toBe('settings.title');
  });
});
