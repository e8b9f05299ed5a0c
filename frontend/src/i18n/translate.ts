import type { Language } from '../bridge/types';
import { en } from './en';
import { ru } from './ru';
import type { TextKey } from './ru';

export type MessageTable = Record<string, string>;
export type { TextKey } from './ru';
export type TextParams = Record<string, string | number>;

export const messages: Record<Language, MessageTable> = { ru, en };

/**
 * Looks a text up in the language's table, then in Russian, then falls back to the key itself, and
 * fills every {name} placeholder with the given value.
 */
export function translate(
  language: Language,
  key: string,
  params?: TextParams,
  tables: Record<Language, MessageTable> = messages,
): string {
  const own = tables[language];
  let text: string;
  if (Object.hasOwn(own, key)) text = own[key] as string;
  else if (Object.hasOwn(tables.ru, key)) text = tables.ru[key] as string;
  else text = key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (match, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : match,
  );
}

const pluralRules = new Map<Language, Intl.PluralRules>();

/**
 * A text that names a count: the form of `key` for the count's plural category in the language
 * ("{key}.one", ".few", ".many", ".other"), falling back to the form for many, then for other.
 */
export function translateCount(
  language: Language,
  key: string,
  count: number,
  params?: TextParams,
  tables: Record<Language, MessageTable> = messages,
): string {
  let rules = pluralRules.get(language);
  if (!rules) pluralRules.set(language, (rules = new Intl.PluralRules(language)));
  const own = tables[language];
  const forms = [rules.select(count), 'many', 'other'].map((c) => `${key}.${c}`);
  const found = forms.find((k) => Object.hasOwn(own, k)) ?? forms.find((k) => Object.hasOwn(tables.ru, k)) ?? key;
  return translate(language, found, params, tables);
}

/** A text of the interface in one language: a key and its placeholders' values. */
export type Text = (key: TextKey, params?: TextParams) => string;

/** The Russian texts: what code outside a settings provider (and its tests) falls back to. */
export const russianText: Text = (key, params) => translate('ru', key, params);

/** Whether the tables have a text for the key (a code the launcher sent may be one the page does not know). */
export function hasText(key: string, tables: Record<Language, MessageTable> = messages): boolean {
  return Object.hasOwn(tables.ru, key) || Object.hasOwn(tables.en, key);
}
