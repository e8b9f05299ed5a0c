import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import type { Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import type { MockLauncher } from '../src/mock/mockLauncher';
import * as probes from './probes';

declare global {
  interface Window {
    __tavrolinMock?: MockLauncher;
  }
}

const root = fileURLToPath(new URL('..', import.meta.url));
const dist = join(root, 'dist');
const walks = join(root, '.browser-build');
export const artifacts = join(root, 'test-artifacts');

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

/** Serves the built page on a loopback port, as the launcher serves it from its own origin. */
export function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
    // /__walks/ holds pages bundled only for the walks; everything else is the built page
    const [base, rel] = path.startsWith('/__walks/') ? [walks, path.slice('/__walks'.length)] : [dist, path];
    const file = normalize(join(base, rel === '/' ? 'index.html' : rel));
    if (!file.startsWith(base)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as AddressInfo;
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise<void>((done) => server.close(() => done())),
      });
    });
  });
}

const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Harness {
  browser: Browser;
  baseUrl: string;
  close: () => Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await serveDist();
  const profile = mkdtempSync(join(tmpdir(), 'tavrolin-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...chromiumFlags, `--disk-cache-dir=${profile}`],
  });
  return {
    browser,
    baseUrl: server.url,
    close: async () => {
      await browser.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const isLoopback = (url: URL) => url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]';
const background = readFileSync(join(root, 'src/assets/icon.png'));
const skin = readFileSync(join(root, 'browser/fixtures/skin.png'));

export interface OpenOptions {
  scenario?: string;
  /** Runs in the page on the scripted launcher before the page's own scripts; must not use outer variables. */
  setup?: (mock: MockLauncher, arg: unknown) => void;
  arg?: unknown;
  viewport?: { width: number; height: number };
  /** Holds the page's web fonts back until this settles, as a slow disk or a busy machine may. */
  fontsHeld?: Promise<unknown>;
}

export interface OpenedApp {
  page: Page;
  context: BrowserContext;
  /** Uncaught errors of the page; a walk ends by checking that there were none. */
  errors: Error[];
}

export async function openApp(h: Harness, options: OpenOptions = {}): Promise<OpenedApp> {
  const context = await h.browser.newContext({ viewport: options.viewport ?? { width: 1010, height: 650 }, locale: 'ru-RU' });
  // Nothing leaves this machine: pictures of the content host are answered locally, anything else
  // off the loopback address is refused.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (/\/launcher\/static\/bg_\d+\.png$/.test(url.pathname)) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: background });
    }
    if (/\/minecraft\/textures\/.+\/skin\.png$/.test(url.pathname)) {
      // as the content host answers: no CORS header, so the page cannot read the texture back
      return route.fulfill({ status: 200, contentType: 'image/png', body: skin });
    }
    if (!isLoopback(url)) return route.abort();
    if (options.fontsHeld && url.pathname.endsWith('.woff2')) {
      // the page may be gone by the time the fonts are let through
      return options.fontsHeld.then(() => route.continue()).catch(() => undefined);
    }
    return route.continue();
  });
  await context.addInitScript(`window.__tavrolinMockScenario = ${JSON.stringify(options.scenario ?? 'guest')};`);
  if (options.setup) {
    await context.addInitScript(
      `(window.__tavrolinMockSetup = window.__tavrolinMockSetup || []).push(function (mock) { (${options.setup.toString()})(mock, ${JSON.stringify(options.arg ?? null)}); });`,
    );
  }
  await context.addInitScript({ path: join(root, '.browser-build/mock-launcher.js') });
  const page = await context.newPage();
  const errors: Error[] = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.goto(h.baseUrl);
  return { page, context, errors };
}

/** Calls of one operation as the scripted launcher saw them. */
export function callsOf(page: Page, op: string): Promise<unknown[][]> {
  return page.evaluate((name) => window.__tavrolinMock!.callsOf(name as never), op);
}

export function emit(page: Page, event: string, payload?: unknown): Promise<void> {
  return page.evaluate(([name, p]) => window.__tavrolinMock!.emit(name as string, p), [event, payload] as const);
}

/** The enabled controls that a shown toast stands over, by name; none is the aim. */
export async function controlsUnderToasts(page: Page): Promise<string[]> {
  await page.waitForTimeout(300); // past the toasts' slide-in
  return page.evaluate(probes.controlsUnderToasts);
}
