import { describe, expect, it } from 'vitest';
import { en } from './en';
import { ru } from './ru';

// The page's words live in the language tables and nowhere else: a Russian sentence written into a
// component stays Russian in the English window.

const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** Files allowed to hold Russian text: the tables, tests, and the stand-in for the launcher, which
 * sends the launcher's own (Russian) messages. */
function mayHoldRussian(path: string): boolean {
  return (
    /^\.\/(ru|en)\.ts$/.test(path) || /\.test\.tsx?$/.test(path) || path.startsWith('../mock/')
  );
}

/** The source with its comments blanked out; string and template literals are kept as they are. */
export function withoutComments(source: string): string {
  let out = '';
  let i = 0;
  let quote: string | null = null;
  while (i < source.length) {
    const c = source[i]!;
    const next = source[i + 1];
    if (quote) {
      out += c;
      if (c === '\\') {
        out += next ?? '';
        i += 2;
        continue;
      }
      if (c === quote || (c === '\n' && quote !== '`')) quote = null;
      i++;
      continue;
    }
    if (c === '/' && next === '/') {
      while (i < source.length && source[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && next === '*') {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? source.length : end + 2;
      continue;
    }
    if (c === "'" || c === '"' || c === '`') quote = c;
    out += c;
    i++;
  }
  return out;
}

const CYRILLIC = /[\u0400-\u04ff]/;

/** "path:line: text" for every line of code (not comment) with Cyrillic in it. */
function russianLines(path: string, source: string): string[] {
  return withoutComments(source)
    .split('\n')
    .flatMap((line, n) => (CYRILLIC.test(line) ? [`${path}:${n + 1}: ${line.trim()}`] : []));
}

describe('interface texts', () => {
  it('finds Russian in code and not in comments', () => {
    const cases: Array<[string, number]> = [
      ["const a = 'Войти';", 1],
      ['return <h1>Авторизация</h1>;', 1],
      ['// Войти\nconst a = 1;', 0],
      ['/* Войти\n * ещё */ const a = 1;', 0],
      ["const url = 'https://x.test'; const b = 'Да';", 1],
      ["const a = 'a // b'; // Да", 0],
      ['const a = `${x} из ${y}`;', 1],
    ];
    for (const [source, count] of cases) expect(russianLines('x.ts', source), source).toHaveLength(count);
  });

  it('come from the language tables: no Russian literal in the page code', () => {
    const paths = Object.keys(sources);
    expect(paths.length).toBeGreaterThan(20);
    const found = paths.filter((p) => !mayHoldRussian(p)).flatMap((p) => russianLines(p, sources[p]!));
    expect(found).toEqual([]);
  });

  it('exist in both languages', () => {
    const ruKeys = new Set(Object.keys(ru));
    const enKeys = new Set(Object.keys(en));
    expect([...ruKeys].filter((k) => !enKeys.has(k)), 'missing in English').toEqual([]);
    expect([...enKeys].filter((k) => !ruKeys.has(k)), 'missing in Russian').toEqual([]);
  });

  it('keep the placeholders of the other language', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    const differ = Object.keys(ru).filter(
      (k) => Object.hasOwn(en, k) && names(ru[k as keyof typeof ru]).join() !== names((en as Record<string, string>)[k]!).join(),
    );
    expect(differ).toEqual([]);
  });

  it('English texts are English', () => {
    const allowed = new Set(['settings.language.ru']); // the language's own name
    const russian = Object.entries(en).filter(([k, v]) => !allowed.has(k) && CYRILLIC.test(v));
    expect(russian).toEqual([]);
  });
});
