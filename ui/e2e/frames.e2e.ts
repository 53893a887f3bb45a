import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, inEveryLook, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

/** Starts the outstation on a free port and returns to master mode. */
async function startOutstation(page: Page, profile = 'tavrin'): Promise<number> {
  const port = await freePort();
  await page.getByRole('button', { name: 'Outstation', exact: true }).click();
  await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('combobox', { name: 'Protocol' }).selectOption(profile);
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
  await page.getByRole('button', { name: 'Master', exact: true }).click();
  return port;
}

async function connectMaster(page: Page, port: number, outstationAddress = 10, profile = 'tavrin') {
  await page.getByLabel('IP Address').fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(String(port));
  await page.getByRole('combobox', { name: 'Protocol' }).selectOption(profile);
  await page.getByLabel('Outstation Address').fill(String(outstationAddress));
  await page.getByLabel('Poll Interval (ms)').fill('500');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
}

async function setTrace(page: Page, on: boolean) {
  const trace = page.getByRole('switch', { name: 'Trace' });
  if ((await trace.getAttribute('aria-checked')) !== String(on)) await trace.click();
  await expect.poll(() => trace.getAttribute('aria-checked')).toBe(String(on));
}

/** Stops what a test started: the master, the trace, then the outstation. */
async function tearDown(page: Page, narrow = false) {
  const disconnect = page.getByRole('banner').getByRole('button', { name: 'Disconnect' });
  if (await disconnect.isVisible()) {
    await disconnect.click();
    await page.getByRole('contentinfo').getByText('Disconnected', { exact: true }).waitFor();
  }
  if (narrow) await page.getByRole('tab', { name: 'Frames' }).click();
  await setTrace(page, false);
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
  await page.getByRole('button', { name: /^Outstation/ }).click();
  await page.getByRole('button', { name: 'Stop Server' }).click();
  await page.getByRole('button', { name: 'Start Server' }).waitFor();
}

const frameRows = (page: Page) => page.getByRole('listbox', { name: 'Frames' }).getByRole('option');
const litOctets = (page: Page) =>
  page
    .getByRole('grid', { name: 'Hex dump' })
    .locator('[role=gridcell][aria-selected=true]')
    .evaluateAll((cells) => cells.map((cell) => Number(/^Octet (\d+)/.exec(cell.getAttribute('aria-label') ?? '')?.[1])));
const chosenField = (page: Page) =>
  page.getByRole('tree', { name: 'Decoded fields' }).locator('[role=treeitem][aria-selected=true]').getAttribute('aria-label');

describe('frames over the real back end', () => {
  it('traces both ends of a poll, decodes and links a frame, pauses, filters and exports the capture', async () => {
    const { page, errors } = await openPage();
    const port = await startOutstation(page);
    await page.getByRole('tab', { name: 'Frames' }).click();
    await setTrace(page, true);
    await connectMaster(page, port);
    await page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();

    // Both ends, both directions, from the link reset on.
    await frameRows(page).filter({ hasText: /Response seq/ }).first().waitFor({ timeout: 10_000 });
    for (const [end, dir] of [
      ['Master', 'TX'],
      ['Master', 'RX'],
      ['Outstation', 'TX'],
      ['Outstation', 'RX'],
    ]) {
      expect(await frameRows(page).filter({ hasText: new RegExp(`\\.\\d{6}${end}${dir}`) }).count()).toBeGreaterThan(0);
    }
    const filter = page.getByRole('searchbox', { name: 'Filter frames' });
    await filter.fill('link reset');
    await frameRows(page).filter({ hasText: /^\d\d:\d\d:\d\d\.\d{6}MasterTXLink reset/ }).first().waitFor();

    // A response as the master received it: link, transport and application, with matching checks.
    await filter.fill('response');
    const response = frameRows(page).filter({ hasText: /MasterRXResponse seq \d+/ }).first();
    await response.click();
    expect(await frameRows(page).filter({ hasNotText: /Response/ }).count()).toBe(0);
    const tree = page.getByRole('tree', { name: 'Decoded fields' });
    for (const layer of ['Link', 'Transport', 'Application']) {
      await tree.getByRole('treeitem', { name: new RegExp(`^${layer}(: |$)`) }).first().waitFor();
    }
    const checks = tree.getByRole('treeitem', { name: /check.*\((ok|mismatch)\)$/ });
    expect(await checks.count()).toBeGreaterThan(1);
    expect(await tree.getByRole('treeitem', { name: /\(mismatch\)$/ }).count()).toBe(0);

    // Choosing a field lights its octets; choosing one of them comes back to that field.
    const headerCheck = tree.getByRole('treeitem', { name: /^Header check/ });
    await headerCheck.locator('.field-line').click();
    const lit = await litOctets(page);
    expect(lit.length).toBe(2);
    await page.getByRole('gridcell', { name: new RegExp(`^Octet ${lit[1]}:`) }).click();
    expect(await chosenField(page)).toBe(await headerCheck.getAttribute('aria-label'));
    await page.getByRole('gridcell', { name: /^Octet 0:/ }).click();
    expect(await litOctets(page)).toContain(0);
    await screenshot(page, 'frames-response');

    // The keys move through the list.
    const list = page.getByRole('listbox', { name: 'Frames' });
    await list.focus();
    await page.keyboard.press('Home');
    expect(await list.getByRole('option', { selected: true }).getAttribute('aria-posinset')).toBe('1');
    await page.keyboard.press('ArrowDown');
    expect(await list.getByRole('option', { selected: true }).getAttribute('aria-posinset')).toBe('2');
    await filter.fill('');

    // Paused, the list stands still and counts what arrives.
    await page.getByRole('button', { name: 'Pause' }).click();
    const region = page.getByRole('region', { name: 'Frames' });
    await expect.poll(() => region.innerText(), { timeout: 5000 }).toMatch(/Paused: [1-9]\d* new/);
    const pausedCount = await frameRows(page).last().getAttribute('aria-setsize');
    await page.waitForTimeout(700);
    expect(await frameRows(page).last().getAttribute('aria-setsize')).toBe(pausedCount);
    await page.getByRole('button', { name: 'Resume' }).click();
    await expect.poll(async () => Number(await frameRows(page).last().getAttribute('aria-setsize'))).toBeGreaterThan(Number(pausedCount));

    // The capture holds what the back end kept, as a pcapng file.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Export pcapng' }).click(),
    ]);
    const name = download.suggestedFilename();
    expect(name).toMatch(/^dnp3-trace-\d{8}-\d{6}\.pcapng$/);
    const capture = readFileSync((await download.path())!);
    expect(capture.readUInt32LE(0)).toBe(0x0a0d0d0a);
    expect(capture.length).toBeGreaterThan(200);
    await page.getByText(new RegExp(`^Saved: ~/Downloads/${name}`)).waitFor();

    await tearDown(page);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('follows a master failure in the log with a hint', async () => {
    const { page, errors } = await openPage();
    const port = await startOutstation(page);
    await page.getByRole('tab', { name: 'Frames' }).click();
    await setTrace(page, true);
    // The outstation answers only to its own address, so the link reset goes unanswered.
    await connectMaster(page, port, 11);
    await page.getByRole('tab', { name: 'Comm Log' }).click();
    const lines = page.getByRole('list', { name: 'Log entries' }).getByRole('listitem');
    await lines.filter({ hasText: /✗/ }).first().waitFor({ timeout: 15_000 });
    const afterError = async () => {
      const texts = (await lines.allInnerTexts()).map((t) => t.replace(/\s+/g, ' '));
      const error = texts.findIndex((t) => t.includes('✗'));
      return texts[error + 1] ?? '';
    };
    await expect.poll(afterError, { timeout: 5000 }).toMatch(/^\d\d:\d\d:\d\d ── .*address/i);
    await screenshot(page, 'frames-diagnosis');
    await page.getByRole('tab', { name: 'Frames' }).click();
    await tearDown(page);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('decodes a standard frame by the standard names, and keeps its screenshots wide and narrow in both themes', async () => {
    await inEveryLook(openPage, async (page, { narrow, name }) => {
      const port = await startOutstation(page, 'ieee1815');
      await page.getByRole('tab', { name: 'Frames' }).click();
      await setTrace(page, true);
      if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
      await connectMaster(page, port, 10, 'ieee1815');
      if (narrow) await page.getByRole('tab', { name: 'Frames' }).click();
      const poll = frameRows(page).filter({ hasText: /MasterTXRead seq \d+, class 1, class 2, class 3, class 0/ });
      await poll.first().waitFor({ timeout: 10_000 });
      await page.getByRole('button', { name: 'Pause' }).click();
      await poll.first().click();
      const tree = page.getByRole('tree', { name: 'Decoded fields' });
      for (const field of [
        'Function: 4 (UNCONFIRMED_USER_DATA)',
        'DIR (direction): 1 (from master)',
        'PRM (primary): 1',
        'FIR (first segment): 1',
        /^Function: Read \(1\), READ$/,
        'FIR (first fragment): 1',
        'CON (confirm): 0',
      ]) {
        await tree.getByRole('treeitem', { name: field, exact: true }).first().waitFor();
      }
      // The checks lie where the standard puts them, and match.
      expect(await tree.getByRole('treeitem', { name: /^Header check: .*\(ok\)$/ }).count()).toBe(1);
      expect(await tree.getByRole('treeitem', { name: /\(mismatch\)$/ }).count()).toBe(0);
      // The link control octet lights up from its field, and its octet chooses a field within it.
      await tree.getByRole('treeitem', { name: /^Control: 0x/ }).first().locator('.field-line').first().click();
      expect(await litOctets(page)).toEqual([3]);
      await page.getByRole('gridcell', { name: /^Octet 3:/ }).click();
      expect(await chosenField(page)).toBe('DIR (direction): 1 (from master)');
      await screenshot(page, `frames-ieee1815-request-${name}`);

      // Its answer: the indications apart, each point's flags by name.
      await frameRows(page).filter({ hasText: /MasterRXResponse seq \d+/ }).first().click();
      await tree.getByRole('treeitem', { name: /^IIN1: 0x[0-9A-F]{2}$/ }).waitFor();
      await tree.getByRole('treeitem', { name: /^Flags: 0x[0-9A-F]{2} \(ONLINE/ }).first().waitFor();
      await tree.getByRole('treeitem', { name: /^Flags: / }).first().locator('.field-line').first().click();
      expect((await litOctets(page)).length).toBe(1);
      await screenshot(page, `frames-ieee1815-response-${name}`);
      await page.getByRole('button', { name: 'Resume' }).click();
      await tearDown(page, narrow);
    });
  });

  it('keeps screenshots of the Frames tab, wide and narrow, in both themes', async () => {
    await inEveryLook(openPage, async (page, { narrow, name }) => {
      const port = await startOutstation(page);
      await page.getByRole('tab', { name: 'Frames' }).click();
      await setTrace(page, true);
      if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
      await connectMaster(page, port);
      await page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();
      if (narrow) await page.getByRole('tab', { name: 'Frames' }).click();
      await frameRows(page).filter({ hasText: /MasterRXResponse seq/ }).first().waitFor({ timeout: 10_000 });
      await page.getByRole('button', { name: 'Pause' }).click();
      await frameRows(page).filter({ hasText: /MasterRXResponse seq/ }).last().click();
      await page.getByRole('gridcell', { name: /^Octet 12:/ }).click();
      await screenshot(page, `frames-${name}`);
      await page.getByRole('button', { name: 'Resume' }).click();
      await tearDown(page, narrow);
    });
  });
});
