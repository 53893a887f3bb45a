// Measures the communication log with a long history in a real browser: the built interface is
// served locally, a stand-in back end answers inside the page, and the outstation's log events
// fill the log. Prints the times; fails on nothing but a broken run.
//
//   npm run bench:log             (needs Debian's chromium; ENTRIES=50000 for a smaller log)

import { readFileSync } from 'node:fs';
import { withInterface } from './harness.mjs';

const entries = Number(process.env.ENTRIES ?? 200_000);

// The stand-in back end: the outstation's commands, and a sender of log events.
function backEnd() {
  const results = {
    outstation_start: null,
    outstation_stop: null,
    outstation_read_points: [[], [], []],
    outstation_read_events: [],
  };
  window.__standIn((cmd) => results[cmd]);
  window.__emitLog = (count, prefix) => {
    for (let i = 0; i < count; i++) {
      window.__tavrinBridge.receive({
        event: 'outstation-log',
        payload: { timestamp: Date.now(), function_code: 1, message: `${prefix} ${i} "quoted", with commas` },
      });
    }
  };
}

await withInterface({ backEnd, pageOptions: { acceptDownloads: true } }, async (page) => {
  await page.getByRole('button', { name: 'Outstation' }).click();
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();

  const lines = () => page.evaluate(() => document.querySelectorAll('[aria-label="Log entries"] > li').length);
  const report = (what, ms) => console.log(`${what.padEnd(44)} ${ms.toFixed(1).padStart(9)} ms`);

  report(
    `fill: ${entries.toLocaleString('en')} log events`,
    await page.evaluate(
      (n) =>
        window.__time(
          () => window.__emitLog(n, 'fill'),
          () => document.body.textContent.includes(`fill ${n - 1} `),
        ),
      entries,
    ),
  );

  const appends = [];
  for (let i = 0; i < 20; i++) {
    appends.push(
      await page.evaluate(
        (k) =>
          window.__time(
            () => window.__emitLog(1, `append-${k}`),
            () => document.body.textContent.includes(`append-${k} 0 `),
          ),
        i,
      ),
    );
  }
  appends.sort((a, b) => a - b);
  report('append one entry (median of 20)', appends[10]);
  report('append one entry (worst of 20)', appends[19]);

  for (const [filter, expect] of [
    ['Info', 'Outstation started'],
    ['RX', 'append-19 0 '],
    ['All', 'append-19 0 '],
  ]) {
    report(
      `switch the filter to ${filter}`,
      await page.evaluate(
        ([f, text]) =>
          window.__time(
            () => [...document.querySelectorAll('[aria-label="Filter"] button')].find((b) => b.textContent === f).click(),
            () =>
              document.querySelector(`[aria-label="Filter"] button[aria-pressed="true"]`)?.textContent === f &&
              document.querySelector('[aria-label="Log entries"]').textContent.includes(text),
          ),
        [filter, expect],
      ),
    );
  }

  await page.getByRole('button', { name: 'Export' }).click();
  const started = Date.now();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('menuitem', { name: 'Export to CSV' }).click(),
  ]);
  const csvMs = Date.now() - started;
  const csv = readFileSync(await download.path(), 'utf8');
  report(`export CSV (${(csv.length / 1e6).toFixed(1)} MB, ${csv.split('\n').length - 1} rows)`, csvMs);

  console.log(`rendered log lines: ${await lines()} (at most 500)`);
});
