import { describe, expect, it } from 'vitest';
import { en } from './en';
import { ru } from './ru';
import { translate, translateCount } from './translate';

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

  it('has every Russian key in English and no key of its own', () => {
    expect(Object.keys(ru)).toHaveLength(392);
    const missing = Object.keys(ru).filter((k) => !(k in en));
    expect(missing).toEqual([]);
    expect(Object.keys(en).filter((k) => !(k in ru)).sort()).toEqual([]);
  });

  it('fills placeholders in the real tables', () => {
    expect(translate('en', 'servers.online', { online: 3, max: 50 })).toBe('Online: 3 / 50');
    expect(translate('ru', 'client.repair.progress', { progress: 40, current: '1 MB', total: '2 MB' })).toBe(
      '40% · 1 MB из 2 MB',
    );
    expect(translate('ru', 'settings.title')).toBe('settings.title');
  });
});

describe('translateCount', () => {
  it.each([
    ['ru', 1, 'Клиент восстановлен: 1 файл, 2 МБ'],
    ['ru', 3, 'Клиент восстановлен: 3 файла, 2 МБ'],
    ['ru', 5, 'Клиент восстановлен: 5 файлов, 2 МБ'],
    ['ru', 11, 'Клиент восстановлен: 11 файлов, 2 МБ'],
    ['ru', 21, 'Клиент восстановлен: 21 файл, 2 МБ'],
    ['ru', 0, 'Клиент восстановлен: 0 файлов, 2 МБ'],
    ['en', 1, 'Client repaired: 1 file, 2 МБ'],
    ['en', 0, 'Client repaired: 0 files, 2 МБ'],
    ['en', 2, 'Client repaired: 2 files, 2 МБ'],
  ] as const)('%s %d', (lang, files, expected) => {
    expect(translateCount(lang, 'client.repair.done', files, { files, size: '2 МБ' })).toBe(expected);
  });

  it('falls back to the form for many, then to the key itself', () => {
    const tables = { ru: { 'n.one': '{n} штука', 'n.many': '{n} штук' }, en: {} };
    expect(translateCount('ru', 'n', 2, { n: 2 }, tables)).toBe('2 штук');
    expect(translateCount('en', 'm', 2, undefined, tables)).toBe('m');
  });
});
