// Measures the Frames tab under a full trace in a real browser: the built interface is served
// locally, a stand-in back end answers inside the page, announces batches of frames at the back
// end's largest take and hands them out when the page takes them (a shown frame's decoded tree on
// request). Prints times and the heap; fails on nothing but a broken run.
//
//   npm run bench:frames          (needs Debian's chromium; BATCHES=40 for a longer run)

import { withInterface } from './harness.mjs';

const batches = Number(process.env.BATCHES ?? 25);
const batchSize = 1000;
// The list's bound (frameStore.ts): from this many frames on, each batch also pushes old ones out.
const capacity = 10_000;

// The stand-in back end: the trace's commands, and a recorder of batches of responses whose decoded
// tree has the size a poll of 24 points gives.
function backEnd() {
  const waiting = [];
  window.__standIn((cmd, args) => {
    if (cmd === 'trace_frames') {
      const frames = waiting.splice(0, args.max);
      return { frames, missed: 0, more: waiting.length > 0, newest: frames.at(-1)?.id ?? 0 };
    }
    if (cmd === 'trace_frame') return { id: args.id, summary: '', error: null, fields: JSON.parse(fieldsText) };
    const results = { trace_set_enabled: { enabled: Boolean(args.enabled) }, trace_clear: null };
    return results[cmd];
  });
  const leaf = (name, value, start, length, ok = null) => ({ name, value, ranges: [[start, length]], ok, children: [] });
  const octets = Array.from({ length: 180 }, (_, i) => (i * 37) & 0xff)
    .map((o) => o.toString(16).padStart(2, '0'))
    .join('');
  const fields = [
    { ...leaf('Link', '', 0, 10), children: [leaf('Start', '0564', 0, 2), leaf('Length', '175', 2, 1), leaf('Header check', '0x1234', 8, 2, true)] },
    { ...leaf('Transport', '0xC3', 10, 1), children: [leaf('Sequence', '3', 10, 1)] },
    {
      ...leaf('Application', '', 11, 160),
      children: Array.from({ length: 3 }, (_, h) => ({
        ...leaf('Object header', `g30v4 0-9`, 15 + h * 50, 50),
        children: Array.from({ length: 10 }, (_, p) => leaf(`Point ${p}`, `${(p * 1.5).toFixed(2)}`, 20 + h * 50 + p * 4, 4)),
      })),
    },
  ];
  // A shown frame gets its own tree, as each parsed answer does.
  const fieldsText = JSON.stringify(fields);
  let nextId = 1;
  window.__sendBatch = (count) => {
    const frames = [];
    for (let i = 0; i < count; i++) {
      const id = nextId++;
      frames.push({
        id,
        timeUs: Date.now() * 1000 + i,
        end: id % 2 ? 'master' : 'outstation',
        dir: id % 4 < 2 ? 'tx' : 'rx',
        peer: '127.0.0.1:20000',
        // The id in octets 12–13, so a search for octets finds some frames and not others.
        octets: octets.slice(0, 24) + (id & 0xff).toString(16).padStart(2, '0') + ((id >> 8) & 0xff).toString(16).padStart(2, '0') + octets.slice(28),
        summary: `Response seq ${id % 16}, IIN 0x10, g1v2 0-9, g30v4 0-9, g20v1 0-3 #${id}`,
        error: null,
      });
    }
    waiting.push(...frames);
    window.__tavrinBridge.receive({ event: 'frame-trace', payload: { newest: nextId - 1 } });
    return nextId - 1;
  };
}

await withInterface({ backEnd, browserArgs: ['--enable-precise-memory-info'] }, async (page) => {
  await page.getByRole('tab', { name: 'Frames' }).click();
  await page.getByRole('switch', { name: 'Trace' }).click();

  const report = (what, value, unit = 'ms') => console.log(`${what.padEnd(52)} ${value.toFixed(1).padStart(9)} ${unit}`);
  const heapMb = () => page.evaluate(() => performance.memory.usedJSHeapSize / 1e6);
  const sendAndWait = () =>
    page.evaluate((n) => {
      let last = 0;
      return window.__time(
        () => (last = window.__sendBatch(n)),
        () => document.querySelector('[aria-label="Frames"][role="listbox"]')?.textContent.includes(`#${last}`),
      );
    }, batchSize);

  const heapBefore = await heapMb();
  const times = [];
  for (let i = 0; i < batches; i++) {
    times.push(await sendAndWait());
    await page.waitForTimeout(100);
  }
  const full = times.slice(Math.ceil(capacity / batchSize)).sort((a, b) => a - b);
  if (full.length === 0) throw new Error(`BATCHES must exceed ${capacity / batchSize} to fill the list`);
  report(`batch of ${batchSize} into an empty list`, times[0]);
  report(`batch of ${batchSize} into a full list (median of ${full.length})`, full[Math.floor(full.length / 2)]);
  report(`batch of ${batchSize} into a full list (worst)`, full.at(-1));

  const rows = await page.evaluate(() => document.querySelectorAll('[role="listbox"][aria-label="Frames"] [role="option"]').length);
  const shown = await page.getByRole('region', { name: 'Frames' }).locator('.frames-counts').innerText();
  console.log(`list: ${shown.replace(/\s+/g, ' ')}; rows drawn: ${rows}`);

  report(
    'filter the full list by hex octets',
    await page.evaluate(() =>
      window.__time(
        () => {
          const input = document.querySelector('input[aria-label="Filter frames"]');
          const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          set.call(input, '97 20 4e 06');
          input.dispatchEvent(new Event('input', { bubbles: true }));
        },
        () => /of [\d,]+ frames/.test(document.querySelector('.frames-counts')?.textContent ?? ''),
      ),
    ),
  );

  // The time filter over the full list, with the hex filter still on and then alone.
  for (const [label, seconds] of [
    ['time filter "last 2 seconds" with the hex filter', '2'],
    ['time filter "last 3600 seconds" with the hex filter', '3600'],
  ]) {
    report(
      label,
      await page.evaluate(async (s) => {
        const select = document.querySelector('select[aria-label="Time filter"]');
        if (select.value !== 'last') {
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'last');
          select.dispatchEvent(new Event('change', { bubbles: true }));
          await new Promise((r) => requestAnimationFrame(r));
        }
        const input = document.querySelector('input[aria-label="Seconds before the newest frame"]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        return window.__time(
          () => {
            set.call(input, s);
            input.dispatchEvent(new Event('input', { bubbles: true }));
          },
          () => document.querySelector('input[aria-label="Seconds before the newest frame"]')?.value === s,
        );
      }, seconds),
    );
  }
  console.log(`list under both filters: ${(await page.getByRole('region', { name: 'Frames' }).locator('.frames-counts').innerText()).replace(/\s+/g, ' ')}`);

  const list = page.getByRole('listbox', { name: 'Frames' });
  await list.click();
  for (const key of ['Home', 'End']) {
    report(
      `${key} in the list, with the frame's tree and dump drawn`,
      await page.evaluate(
        (k) =>
          window.__time(
            () => document.querySelector('[role="listbox"][aria-label="Frames"]').dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })),
            () => document.querySelector('[role="grid"][aria-label="Hex dump"]') !== null,
          ),
        key,
      ),
    );
  }

  await page.evaluate(() => window.gc?.());
  report('heap before the trace', heapBefore, 'MB');
  report(`heap with ${(batches * batchSize).toLocaleString('en')} frames received`, await heapMb(), 'MB');
});
