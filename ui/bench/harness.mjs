// What every browser benchmark needs: the built interface served from ui/dist on a free loopback
// port, Debian's chromium, and a page whose window transport is answered by a stand-in back end
// inside the page.

import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Runs in the page before the interface. `__standIn(answer, delivered)` installs the window
// transport's handler: each call is answered a moment later with `answer(cmd, args)`, or with the
// back end's not-found error when that is undefined; `delivered(cmd, handedAt)` runs right after a
// result is handed over. `__time(act, done)` runs `act`, then resolves with the milliseconds until
// `done()` holds after a painted frame.
function pageHelpers() {
  window.__standIn = (answer, delivered = () => {}) => {
    window.webkit = {
      messageHandlers: {
        tavrin: {
          postMessage(text) {
            const { id, cmd, args } = JSON.parse(text);
            const result = answer(cmd, args);
            setTimeout(() => {
              if (result === undefined) {
                window.__tavrinBridge.receive({ id, ok: false, error: `Command ${cmd} not found` });
                return;
              }
              const handedAt = performance.now();
              window.__tavrinBridge.receive({ id, ok: true, result });
              delivered(cmd, handedAt);
            });
          },
        },
      },
    };
  };
  window.__time = (act, done) =>
    new Promise((resolve) => {
      const start = performance.now();
      act();
      const check = () =>
        requestAnimationFrame(() => (done() ? resolve(performance.now() - start) : setTimeout(check)));
      check();
    });
}

function serveDist() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/**
 * Serves the built interface, starts the browser and opens one page with `backEnd` (a function run
 * in the page after the helpers above) standing in for the back end. `run(page)` measures; the
 * browser and the server end after it, also when it throws.
 */
export async function withInterface({ backEnd, browserArgs = [], pageOptions = {} }, run) {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('no built interface in ui/dist: run `npm run build` first');
  if (!existsSync(browserPath)) throw new Error(`no browser at ${browserPath} (apt-get install chromium, or set CHROMIUM)`);
  const server = await serveDist();
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', ...browserArgs] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 }, ...pageOptions });
    page.on('crash', () => console.error('page crashed'));
    page.on('pageerror', (e) => console.error('page error:', e.message));
    // One script, so the helpers are in place before the stand-in uses them.
    await page.addInitScript({ content: `(${pageHelpers})();\n(${backEnd})();` });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await run(page);
  } finally {
    await browser.close();
    server.close();
  }
}
