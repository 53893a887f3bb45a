// Measures the outstation's point table at its largest, 3 × 65535 points, in a real browser: the
// built interface is served locally and a stand-in back end answers inside the page with every
// point on each refresh. Times switching modes and tabs with the table that size, a refresh, a
// sort and a scroll. Prints the times; fails on nothing but a broken run.
//
//   npm run bench:points          (needs Debian's chromium; ROUNDS=5 for a quicker run)

import { withInterface } from './harness.mjs';

const rounds = Number(process.env.ROUNDS ?? 10);
const perType = 65535;

// The stand-in back end: an outstation of 3 × 65535 points whose analog values move on each read.
function backEnd() {
  const count = 65535;
  let reads = 0;
  const binary = Array.from({ length: count }, (_, i) => i % 3 === 0);
  const counters = Array.from({ length: count }, (_, i) => i * 2);
  window.__refreshes = [];
  window.__standIn(
    (cmd) => {
      if (cmd === 'outstation_read_points') {
        reads++;
        return [Array.from({ length: count }, (_, i) => ((i * 7919 + reads) % 10007) / 7), binary, counters];
      }
      const results = { outstation_start: null, outstation_stop: null, outstation_read_events: [] };
      return results[cmd];
    },
    // A refresh's cost: from the answer handed to the page until the frame after it is painted.
    (cmd, handedAt) => {
      if (cmd !== 'outstation_read_points') return;
      requestAnimationFrame(() => setTimeout(() => window.__refreshes.push(performance.now() - handedAt)));
    },
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const report = (what, value, unit = 'ms') => console.log(`${what.padEnd(58)} ${value.toFixed(1).padStart(9)} ${unit}`);

await withInterface({ backEnd }, async (page) => {
  await page.getByRole('button', { name: 'Outstation' }).click();
  for (const label of ['Analog Points', 'Binary Points', 'Counters']) await page.getByLabel(label).fill(String(perType));
  await page.getByRole('button', { name: 'Start Server' }).click();
  const table = page.getByRole('table', { name: 'Outstation points' });
  await table.and(page.locator(`[aria-rowcount="${3 * perType + 1}"]`)).waitFor({ timeout: 20_000 });
  const drawn = await table.locator('tbody tr:not([aria-hidden])').count();
  console.log(`outstation table: ${(3 * perType).toLocaleString('en')} points, ${drawn} rows drawn`);

  // Each switch: the time from the click until the view it shows is painted.
  const timed = (selector, done) =>
    page.evaluate(
      ([s, d]) =>
        window.__time(
          () => document.querySelector(s).click(),
          () => document.querySelector(d) !== null,
        ),
      [selector, done],
    );
  const modeButton = (name) => `.mode-switch button:${name === 'Master' ? 'first-child' : 'last-child'}`;
  const outstationTable = `table[aria-label="Outstation points"][aria-rowcount="${3 * perType + 1}"]`;
  const masterTable = 'table[aria-label="Master points"]';

  const toMaster = [];
  const toOutstation = [];
  for (let i = 0; i < rounds; i++) {
    toMaster.push(await timed(modeButton('Master'), masterTable));
    toOutstation.push(await timed(modeButton('Outstation'), outstationTable));
  }
  report('mode switch outstation → master (median)', median(toMaster));
  report('mode switch master → outstation, table refilled (median)', median(toOutstation));
  report('mode switch master → outstation (worst)', Math.max(...toOutstation));

  const bottomTab = (name) => `.bottom-tabs [role="tab"]:nth-child(${{ log: 1, trend: 2, frames: 3 }[name]})`;
  // A tab's switch is done when it is the chosen one and the frame after is painted.
  const chosen = (selector) => `${selector}[aria-selected="true"]`;
  const tabTimes = [];
  for (let i = 0; i < rounds; i++) {
    for (const name of ['trend', 'frames', 'log']) tabTimes.push(await timed(bottomTab(name), chosen(bottomTab(name))));
  }
  report('bottom tab switch beside the table (median)', median(tabTimes));
  report('bottom tab switch beside the table (worst)', Math.max(...tabTimes));

  await page.waitForTimeout(2000);
  const refreshes = await page.evaluate(() => window.__refreshes.slice(-5));
  report(`refresh of all points, answer to paint (median of ${refreshes.length})`, median(refreshes));

  report(
    'sort by Value',
    await page.evaluate(() =>
      window.__time(
        () => [...document.querySelectorAll('th')].find((th) => th.textContent.startsWith('Value')).click(),
        () => document.querySelector('th[aria-sort="ascending"]') !== null,
      ),
    ),
  );
  report(
    'scroll to the middle',
    await page.evaluate(() => {
      const view = document.querySelector('.data-table.virtual');
      return window.__time(
        () => (view.scrollTop = view.scrollHeight / 2),
        () => document.querySelector('tr[aria-rowindex]')?.getAttribute('aria-rowindex') !== '2',
      );
    }),
  );

  // The narrow layout: its tabs swap the table in and out of the page.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole('tab', { name: 'Data' }).waitFor();
  const narrowTab = (name) => `.narrow-tabs [role="tab"]:nth-child(${{ connect: 1, data: 2, log: 4 }[name]})`;
  const narrowTimes = [];
  for (let i = 0; i < rounds; i++) {
    narrowTimes.push(await timed(narrowTab('data'), outstationTable));
    narrowTimes.push(await timed(narrowTab('log'), chosen(narrowTab('log'))));
    narrowTimes.push(await timed(narrowTab('connect'), '.outstation-controls'));
  }
  report('narrow tab switch, Data among them (median)', median(narrowTimes));
  report('narrow tab switch, Data among them (worst)', Math.max(...narrowTimes));
});
