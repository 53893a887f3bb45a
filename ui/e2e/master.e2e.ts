import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, inEveryLook, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

/** Starts the outstation on a free port with the feeder template playing; leaves the page in master mode. */
async function feederOutstation(page: Page, narrow = false): Promise<number> {
  const port = await freePort();
  if (narrow) await page.getByRole('tab', { name: 'Template' }).click();
  await page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
  if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
  await page.getByRole('button', { name: 'Outstation', exact: true }).click();
  await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
  if (narrow) await page.getByRole('tab', { name: 'Template' }).click();
  await page.getByRole('button', { name: '▶ Play' }).click();
  await page.getByRole('button', { name: '❚❚ Pause' }).waitFor();
  if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
  await page.getByRole('button', { name: /^Outstation/ }).waitFor();
  await page.getByRole('button', { name: 'Master', exact: true }).click();
  return port;
}

async function connectMaster(page: Page, port: number, pollMs = 500) {
  await page.getByLabel('IP Address').fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(String(port));
  await page.getByLabel('Poll Interval (ms)').fill(String(pollMs));
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();
}

/** Stops what a test started: the master first, then the outstation. */
async function tearDown(page: Page) {
  const disconnect = page.getByRole('banner').getByRole('button', { name: 'Disconnect' });
  if (await disconnect.isVisible()) {
    await disconnect.click();
    await disconnectedStatus(page).waitFor();
  }
  await page.getByRole('button', { name: /^Outstation/ }).click();
  await page.getByRole('button', { name: 'Stop Server' }).click();
  await page.getByRole('button', { name: 'Start Server' }).waitFor();
}

const disconnectedStatus = (page: Page) => page.getByRole('contentinfo').getByText('Disconnected', { exact: true });
const valueColumn = (page: Page) =>
  page.getByRole('table', { name: 'Master points' }).locator('tbody tr td:nth-child(5)').allInnerTexts();
const pointValue = async (page: Page, name: string) =>
  page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) }).locator('td:nth-child(5)').innerText();

/**
 * Pixels near the colour `hex` on the chart's widest canvas (its plotting pane), left of the
 * series titles that sit by the value scale: the drawn line of one series.
 */
function linePixels(page: Page, hex: string): Promise<number> {
  return page.evaluate((colour) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
    const canvases = [...document.querySelectorAll<HTMLCanvasElement>('[aria-label="Trend chart showing live data"] canvas')];
    const pane = canvases.sort((x, y) => y.width - x.width)[0];
    const context = pane?.getContext('2d');
    if (!pane || !context || pane.height === 0) return 0;
    const data = context.getImageData(0, 0, Math.floor(pane.width * 0.7), pane.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - r) < 40 && Math.abs(data[i + 1] - g) < 40 && Math.abs(data[i + 2] - b) < 40 && data[i + 3] > 128)
        count++;
    }
    return count;
  }, hex);
}

async function writeValue(page: Page, point: string, type: string, value: string | 'True' | 'False') {
  await page.getByRole('cell', { name: point, exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Write value' });
  await dialog.getByRole('combobox', { name: 'Type' }).selectOption(type);
  if (type === 'bool') {
    await dialog.getByRole('button', { name: value }).click();
    await screenshot(page, 'master-write-bool');
  } else {
    await dialog.getByRole('textbox').fill(value);
  }
  await dialog.getByRole('button', { name: 'Write' }).click();
  await page.getByText(`Write confirmed for ${point}`).waitFor();
  await dialog.waitFor({ state: 'detached' });
}

describe('master over the real back end', () => {
  it('polls the outstation, writes, scans, sends device commands, trends and disconnects', async () => {
    const { page, errors } = await openPage();
    const port = await feederOutstation(page);
    expect(await valueColumn(page)).toEqual(['—', '—', '—', '—', '—']);
    await connectMaster(page, port);
    await page.getByText(`Connecting to 127.0.0.1:${port}…`).waitFor();
    await page.getByText('Polling 5 points every 500ms').waitFor();
    await expect.poll(() => pointValue(page, 'Voltage'), { timeout: 5000 }).toMatch(/^13\.\d\d$/);
    const polled = await valueColumn(page);
    expect(polled[3]).toBe('1.00');
    // The feeder moves the values, and the table follows every poll.
    await expect.poll(() => valueColumn(page), { timeout: 5000 }).not.toEqual(polled);
    await expect.poll(() => page.getByRole('contentinfo').innerText(), { timeout: 5000 }).toMatch(/\d+ms\s+([5-9]|\d\d+) polls/);

    // Two series follow the feeder's moving values on the chart.
    for (const name of ['Voltage', 'Power']) {
      await page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) }).getByRole('button', { name: 'Add' }).click();
    }
    await page.getByRole('tab', { name: 'Trend (2)' }).click();
    await page.getByRole('img', { name: 'Trend chart showing live data' }).waitFor();
    await expect.poll(() => linePixels(page, '#3b82f6'), { timeout: 8000 }).toBeGreaterThan(50);
    await expect.poll(() => linePixels(page, '#ef4444'), { timeout: 8000 }).toBeGreaterThan(50);
    await screenshot(page, 'master-trend-playing');

    // Dragging the view back in time leaves live data until Reset; polls meanwhile do not refit it.
    const chart = await page.getByRole('img', { name: 'Trend chart showing live data' }).boundingBox();
    const reset = page.getByRole('button', { name: 'Reset chart view to follow live data' });
    expect(await reset.count()).toBe(0);
    await page.mouse.move(chart!.x + chart!.width * 0.2, chart!.y + chart!.height / 2);
    await page.mouse.down();
    await page.mouse.move(chart!.x + chart!.width * 0.6, chart!.y + chart!.height / 2, { steps: 10 });
    await page.mouse.up();
    await reset.waitFor();
    await page.waitForTimeout(1500);
    expect(await reset.isVisible()).toBe(true);
    await screenshot(page, 'master-trend-reset');
    await reset.click();
    await reset.waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: 'Comm Log' }).click();

    // With the simulation paused, written values stay.
    await page.getByRole('button', { name: '❚❚ Pause' }).click();
    await page.getByRole('button', { name: '▶ Play' }).waitFor();
    await writeValue(page, 'Power', 'float32', '3.5');
    await page.getByText('Write 3.5 (float32) to Power').waitFor();
    await expect.poll(() => pointValue(page, 'Power'), { timeout: 5000 }).toBe('3.50');
    await writeValue(page, 'BreakerStatus', 'bool', 'False');
    await page.getByText('Write false (bool) to BreakerStatus').waitFor();
    await expect.poll(() => pointValue(page, 'BreakerStatus'), { timeout: 5000 }).toBe('0.00');

    // The breaker's change is a class 1 event; the scan reports it and reads again.
    await page.getByRole('button', { name: 'Class 1' }).click();
    await page.getByText(/^Class 1 scan returned [1-9]\d* events$/).waitFor();
    for (const n of [2, 3]) {
      await page.getByRole('button', { name: `Class ${n}` }).click();
      await page.getByText(new RegExp(`^Class ${n} scan returned \\d+ events$`)).waitFor();
    }
    for (const [button, sent, acknowledged] of [
      ['Time Sync', 'Time sync (Group 50)', 'Time sync acknowledged'],
      ['Freeze Counters', 'Counter freeze command', 'Freeze acknowledged'],
      ['Cold Restart', 'Cold restart command', 'Cold restart acknowledged'],
      ['Warm Restart', 'Warm restart command', 'Warm restart acknowledged'],
    ]) {
      await page.getByRole('button', { name: button }).click();
      // Restarts ask first; the confirming button names the command.
      const confirm = page.getByRole('alertdialog');
      if (button.endsWith('Restart')) {
        await confirm.waitFor();
        if (button === 'Cold Restart') await screenshot(page, 'master-confirm-restart');
        await confirm.getByRole('button', { name: button }).click();
      }
      await page.getByText(sent, { exact: true }).waitFor();
      await page.getByText(acknowledged, { exact: true }).waitFor();
    }
    await screenshot(page, 'master-after-commands');

    // The outstation holds the written values.
    await page.getByRole('button', { name: /^Outstation/ }).click();
    const outstationRow = (index: number, type: string) =>
      page
        .getByRole('table', { name: 'Outstation points' })
        .locator('tbody tr')
        .filter({ has: page.locator('td:nth-child(1)', { hasText: new RegExp(`^${index}$`) }) })
        .filter({ has: page.locator('td:nth-child(2)', { hasText: type }) })
        .locator('td:nth-child(4)')
        .innerText();
    await expect.poll(() => outstationRow(3, 'Analog'), { timeout: 5000 }).toBe('3.500');
    expect(await outstationRow(0, 'Binary')).toBe('Offline');
    await page.getByRole('button', { name: 'Master', exact: true }).click();

    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await disconnectedStatus(page).waitFor();
    expect(await valueColumn(page)).toEqual(['—', '—', '—', '—', '—']);
    // A read still in flight at the disconnect reports nothing afterwards.
    await page.waitForTimeout(1000);
    expect(await page.locator('body').innerText()).not.toContain('Not connected');
    await tearDown(page);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('reports a refused connection once, and keeps profiles across a reload', async () => {
    const { page, errors } = await openPage();
    const port = await freePort();
    await page.getByLabel('IP Address').fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(port));
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: /^Connection failed: DNP3 connection failed: / }).waitFor();
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();

    await page.getByLabel('New profile name').fill('Loopback');
    await page.getByRole('button', { name: 'Save Profile' }).click();
    await page.getByLabel('Profile state').filter({ hasText: 'LoopbackSaved' }).waitFor();
    await page.getByLabel('Port', { exact: true }).fill('20999');
    await page.getByLabel('Profile state').filter({ hasText: 'LoopbackModified' }).waitFor();
    await screenshot(page, 'master-profile-modified');
    await page.getByRole('button', { name: 'Revert' }).click();
    await page.getByLabel('Profile state').filter({ hasText: 'LoopbackSaved' }).waitFor();
    expect(await page.getByLabel('Port', { exact: true }).inputValue()).toBe(String(port));

    await page.reload();
    const profiles = page.getByRole('combobox', { name: 'Connection profile' });
    expect(await profiles.locator('option').allInnerTexts()).toEqual(['-- NEW --', 'Loopback']);
    await profiles.selectOption('Loopback');
    expect(await page.getByLabel('IP Address').inputValue()).toBe('127.0.0.1');
    expect(await page.getByLabel('Port', { exact: true }).inputValue()).toBe(String(port));
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    expect(await profiles.locator('option').allInnerTexts()).toEqual(['-- NEW --']);
    await page.getByRole('button', { name: 'Restore' }).click();
    expect(await profiles.locator('option').allInnerTexts()).toEqual(['-- NEW --', 'Loopback']);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps screenshots of the master view and the trend, wide and narrow, in both themes', async () => {
    await inEveryLook(openPage, async (page, { narrow, name: look }) => {
      const port = await feederOutstation(page, narrow);
      await connectMaster(page, port, 1000);
      const shot = (name: string) => screenshot(page, `master-${look}${name}`);
      if (narrow) {
        await shot('-connect');
        await page.getByRole('tab', { name: 'Data' }).click();
      }
      await expect.poll(() => pointValue(page, 'Voltage'), { timeout: 5000 }).toMatch(/^13\.\d\d$/);
      for (const name of ['Voltage', 'Current', 'Frequency']) {
        await page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) }).getByRole('button', { name: 'Add' }).click();
      }
      await shot(narrow ? '-data' : '');
      await page.getByRole('cell', { name: 'Power', exact: true }).click();
      await shot('-write');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('tab', { name: /^Trend/ }).click();
      await page.getByRole('img', { name: 'Trend chart showing live data' }).waitFor();
      await page.waitForTimeout(4000);
      await shot('-trend');
      if (narrow) await page.getByRole('tab', { name: /^Connect/ }).click();
      await tearDown(page);
    });
  });
});
