// Measures the master view with the trend shown in a real browser: the built interface is served
// locally and a stand-in back end answers inside the page. It polls eight points every 100 ms
// with changing values, so every poll samples all eight series, and reports how long a poll's
// answer takes to reach the screen (the trend redrawn with 8 series of up to 500 points), the
// frame times, whether the polls keep up, and the heap before and after a long run.
// Prints the figures; fails on nothing but a broken run.
//
//   npm run bench:trend            (needs Debian's chromium; MINUTES=1 for a short run, default 10)

import { withInterface } from './harness.mjs';

const minutes = Number(process.env.MINUTES ?? 10);

// The stand-in back end: each read answers eight points whose values move, and notes when its
// answer was handed over, so the page can time how long it takes to reach a painted frame.
function backEnd() {
  let reads = 0;
  const bench = (window.__bench = { asked: 0, answered: 0, delays: [], frames: [], recording: false });
  const tick = (handedAt) =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => bench.recording && bench.delays.push(performance.now() - handedAt)),
    );
  window.__standIn(
    (cmd) => {
      if (cmd === 'read_tags') {
        bench.asked++;
        const n = ++reads;
        return Array.from({ length: 8 }, (_, i) => ({
          point: { name: `P${i}`, group: 30, variation: 4, index: i, scale: 1 },
          value: 100 * i + 10 * Math.sin((n + i) / 7) + (n % 10) / 100,
        }));
      }
      return ['connect', 'disconnect', 'update_check'].includes(cmd) ? null : undefined;
    },
    (cmd, handedAt) => {
      if (cmd !== 'read_tags') return;
      bench.answered++;
      tick(handedAt);
    },
  );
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

await withInterface({ backEnd }, async (page) => {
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
});
