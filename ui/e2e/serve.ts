import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';

const root = resolve(import.meta.dirname, '../..');

/** The program under test: TAVRIN_BIN, else the default build of the test script. */
export const programPath = process.env.TAVRIN_BIN ?? resolve(root, 'build/default/app/dnp3-tavrin');
export const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
/** Where screenshots are kept for people to look at. */
export const artefacts = resolve(root, 'build/ui-e2e');

export function requireTools(): void {
  if (!existsSync(programPath)) throw new Error(`no program at ${programPath}: build it first or set TAVRIN_BIN`);
  if (!existsSync(browserPath)) throw new Error(`no browser at ${browserPath}: install chromium or set CHROMIUM`);
  mkdirSync(artefacts, { recursive: true });
}

export interface Served {
  url: string;
  process: ChildProcess;
  stop(): Promise<number | null>;
}

/** Starts `dnp3-tavrin --serve` on a free loopback port and reads its address from the first line. */
export async function startServe(): Promise<Served> {
  const child = spawn(programPath, ['--serve', '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise<number | null>((done) => child.once('exit', (code) => done(code)));
  const firstLine = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('no address printed within 10 s')), 10_000);
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      done(line);
    });
    child.once('exit', (code) => fail(new Error(`dnp3-tavrin --serve exited with ${code}`)));
  });
  const match = /^Serving DNP3 Tavrin at (http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]+)$/.exec(firstLine);
  if (!match) throw new Error(`unexpected first line: ${firstLine}`);
  return {
    url: match[1],
    process: child,
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
}

/** A TCP port that was free a moment ago. */
export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

export interface PageOptions {
  width?: number;
  height?: number;
  colorScheme?: 'dark' | 'light';
}

/** A fresh page on the served interface; `errors` collects uncaught page errors. */
export async function openPage(
  browser: Browser,
  served: Served,
  options: PageOptions = {},
): Promise<{ page: Page; errors: string[] }> {
  // A context of its own, which the accessibility checker needs; it ends with the page.
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 820 },
    colorScheme: options.colorScheme ?? 'dark',
    acceptDownloads: true,
  });
  const page = await context.newPage();
  page.once('close', () => void context.close().catch(() => {}));
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(served.url);
  return { page, errors };
}

/**
 * Starts one `--serve` and one browser for the calling suite and ends both after it (the program
 * must exit cleanly). Returns the suite's page opener.
 */
export function serveForSuite(): (options?: PageOptions) => ReturnType<typeof openPage> {
  let served: Served | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    requireTools();
    served = await startServe();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    if (served) expect(await served.stop()).toBe(0);
  });
  return (options = {}) => {
    if (!browser || !served) throw new Error('the suite has not started');
    return openPage(browser, served, options);
  };
}

/** Keeps a screenshot of the page among the artefacts, as `<name>.png`. */
export function screenshot(page: Page, name: string): Promise<Buffer> {
  return page.screenshot({ path: join(artefacts, `${name}.png`) });
}

/** One of the looks each suite keeps screenshots of. */
export interface Look {
  narrow: boolean;
  /** "wide-dark", "narrow-light", …: the part of a screenshot's name that tells the look. */
  name: string;
}

/**
 * Opens a fresh page in each look (both themes, wide and narrow), runs `shoot` on it, then expects
 * the page raised no error and closes it.
 */
export async function inEveryLook(
  open: ReturnType<typeof serveForSuite>,
  shoot: (page: Page, look: Look) => Promise<void>,
): Promise<void> {
  for (const colorScheme of ['dark', 'light'] as const) {
    for (const [layout, width, height] of [
      ['wide', 1280, 820],
      ['narrow', 390, 844],
    ] as const) {
      const { page, errors } = await open({ width, height, colorScheme });
      await shoot(page, { narrow: layout === 'narrow', name: `${layout}-${colorScheme}` });
      expect(errors).toEqual([]);
      await page.close();
    }
  }
}
