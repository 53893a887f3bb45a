// Measures the master view with the trend shown in a real browser: the built interface is served
// locally and a stand-in back end answers inside the page. It polls eight points every 100 ms
// with changing values, so every poll samples all eight series, and reports how long a poll's
// answer takes to reach the screen (the trend redrawn with 8 series of up to 500 points), the
// frame times, whether the polls keep up, and the heap before and after a long run.
// Prints the figures; fails on nothing but a broken run.
//
//   npm run bench:trend            (needs Debian's chromium; MINUTES=1 for a short run, default 10)

import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const minutes = Number(process.env.MINUTES ?? 10);
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const dist = fileURLToPath(new URL('../dist/', import.meta.url));

if (!existsSync(join(dist, 'index.html'))) throw new Error('no built interface in ui/dist: run `npm run build` first');
if (!existsSync(browserPath)) throw new Error(`no browser at ${browserPath} (apt-get install chromium, or set CHROMIUM)`);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  const file = join(dist, path === '/' ? 'index.html' : path);
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

// The stand-in back end: the window transport's handler, answering through the page's hook. Each
// read answers eight points whose values move, and notes when its answer was handed over, so the
// page can time how long it takes to reach a painted frame.
function backEnd() {
  let reads = 0;
  const bench = (window.__bench = { asked: 0, answered: 0, delays: [], frames: [], recording: false });
  const tick = (handedAt) =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => bench.recording && bench.delays.push(performance.now() - handedAt)),
    );
  window.webkit = {
    messageHandlers: {
      tavrin: {
        postMessage(text) {
          const { id, cmd, args } = JSON.parse(text);
          let result = null;
          if (cmd === 'read_tags') {
            bench.asked++;
            const n = ++reads;
            result = Array.from({ length: 8 }, (_, i) => ({
              point: { name: `P${i}`, group: 30, variation: 4, index: i, scale: 1 },
              value: 100 * i + 10 * Math.sin((n + i) / 7) + (n % 10) / 100,
            }));
          } else if (cmd === 'update_check') {
            result = null;
          } else if (!['connect', 'disconnect'].includes(cmd)) {
            setTimeout(() => window.__tavrinBridge.receive({ id, ok: false, error: `Command ${cmd} not found` }));
            return;
          }
          void args;
          setTimeout(() => {
            if (cmd === 'read_tags') bench.answered++;
            const handedAt = performance.now();
            window.__tavrinBridge.receive({ id, ok: true, result });
            if (cmd === 'read_tags') tick(handedAt);
          });
        },
      },
    },
  };
  let last = performance.now();
  const frame = (now) => {
    if (bench.recording) bench.frames.push(now - last);
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const quantiles = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
  return { median: at(0.5), p95: at(0.95), max: sorted.at(-1) ?? NaN, count: sorted.length };
};
const ms = (v) => `${v.toFixed(1).padStart(7)} ms`;
const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  page.on('crash', () => console.error('page crashed'));
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(backEnd);
  await page.goto(url);
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  const nodes = () => page.evaluate(() => document.getElementsByTagName('*').length);

  await page.getByLabel('Poll Interval (ms)').fill('100');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByText('Polling 5 points every 100ms').waitFor();
  for (let i = 0; i < 8; i++) {
    await page.getByRole('row').filter({ has: page.getByRole('cell', { name: `P${i}`, exact: true }) }).getByRole('button').click();
  }
  await page.getByRole('tab', { name: 'Trend (8)' }).click();
  await page.getByRole('button', { name: '5m' }).click();

  // Ten samples a second fill each series to its 500 points in 50 seconds.
  console.log('filling 8 series to 500 points (60 s)...');
  await page.waitForTimeout(60_000);

  const measure = async (seconds) => {
    await page.evaluate(() => {
      Object.assign(window.__bench, { delays: [], frames: [], recording: true });
    });
    await page.waitForTimeout(seconds * 1000);
    return page.evaluate(() => {
      window.__bench.recording = false;
      return { delays: window.__bench.delays, frames: window.__bench.frames };
    });
  };

  const heapBefore = await heap();
  const nodesBefore = await nodes();
  const first = await measure(20);
  const d = quantiles(first.delays);
  const f = quantiles(first.frames);
  console.log(`poll answer to painted trend, 8 × 500 points   median ${ms(d.median)}  p95 ${ms(d.p95)}  max ${ms(d.max)}  (${d.count} polls)`);
  console.log(`frame interval while polling every 100 ms     median ${ms(f.median)}  p95 ${ms(f.p95)}  max ${ms(f.max)}`);

  const rest = Math.max(0, minutes * 60 - 100);
  console.log(`polling on for ${(rest / 60).toFixed(1)} more minutes...`);
  await page.waitForTimeout(rest * 1000);
  const last = await measure(20);
  const d2 = quantiles(last.delays);
  const f2 = quantiles(last.frames);
  const heapAfter = await heap();
  const nodesAfter = await nodes();
  const { asked, answered } = await page.evaluate(() => window.__bench);
  console.log(`poll answer to painted trend, at the end       median ${ms(d2.median)}  p95 ${ms(d2.p95)}  max ${ms(d2.max)}  (${d2.count} polls)`);
  console.log(`frame interval, at the end                    median ${ms(f2.median)}  p95 ${ms(f2.p95)}  max ${ms(f2.max)}`);
  console.log(`polls asked ${asked}, answered ${answered} over ${minutes} minutes (${(asked / (minutes * 60)).toFixed(1)} per second)`);
  console.log(`heap after the fill ${mb(heapBefore)}, after ${minutes} minutes ${mb(heapAfter)}; elements ${nodesBefore} → ${nodesAfter}`);
} finally {
  await browser.close();
  server.close();
}
