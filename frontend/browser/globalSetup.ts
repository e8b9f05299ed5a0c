import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = fileURLToPath(new URL('..', import.meta.url));

/** Checks that the page is built and bundles the scripted launcher that the walks inject. */
export default async function setup(): Promise<void> {
  if (!existsSync(`${root}dist/index.html`)) {
    throw new Error('dist/index.html is missing: run `npm run build` before `npm run test:browser`');
  }
  if (!existsSync('/usr/bin/chromium')) {
    throw new Error('/usr/bin/chromium is missing: install the Debian package chromium');
  }
  mkdirSync(`${root}.browser-build`, { recursive: true });
  mkdirSync(`${root}test-artifacts`, { recursive: true });
  await build({
    entryPoints: [`${root}src/mock/inject.ts`],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    outfile: `${root}.browser-build/mock-launcher.js`,
    logLevel: 'warning',
  });
  await build({
    entryPoints: [`${root}browser/gallery/gallery.tsx`],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    jsx: 'automatic',
    define: { 'process.env.NODE_ENV': '"production"' },
    loader: { '.png': 'dataurl' },
    outfile: `${root}.browser-build/gallery.js`,
    logLevel: 'warning',
  });
  writeFileSync(
    `${root}.browser-build/gallery.html`,
    '<!doctype html><html lang="ru"><head><meta charset="UTF-8"><title>gallery</title></head><body><div id="root"></div><script src="/__walks/gallery.js"></script></body></html>',
  );
}
