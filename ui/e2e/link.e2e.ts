import { AxeBuilder } from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, inEveryLook, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

const statusBar = (page: Page) => page.getByRole('contentinfo');
const tab = (page: Page, narrow: boolean, name: string | RegExp) =>
  narrow ? page.getByRole('tab', { name }).click() : Promise.resolve();

async function startServer(page: Page, port?: number) {
  await page.getByRole('button', { name: /^Outstation/ }).click();
  if (port !== undefined) await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
  await page.getByRole('button', { name: 'Master', exact: true }).click();
}

async function stopServer(page: Page) {
  await page.getByRole('button', { name: /^Outstation/ }).click();
  await page.getByRole('button', { name: 'Stop Server' }).click();
  await page.getByRole('button', { name: 'Start Server' }).waitFor();
  await page.getByRole('button', { name: 'Master', exact: true }).click();
}

async function connectMaster(page: Page, port: number) {
  await page.getByLabel('IP Address').fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(String(port));
  await page.getByLabel('Poll Interval (ms)').fill('300');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await statusBar(page).getByText('Connected', { exact: true }).waitFor();
}

async function seriousFindings(page: Page): Promise<string[]> {
  const results = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
}

describe('a watched link over the real back end', () => {
  it('stopping the outstation while polling loses the link; starting it again reconnects without a click', async () => {
    const { page, errors } = await openPage();
    const port = await freePort();
    await startServer(page, port);
    await connectMaster(page, port);
    const voltage = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'Voltage', exact: true }) });
    await expect.poll(() => voltage.locator('td:nth-child(5)').innerText(), { timeout: 5000 }).toMatch(/^\d+\.\d\d$/);

    await stopServer(page);
    await statusBar(page).getByText('Connection lost', { exact: true }).waitFor({ timeout: 10_000 });
    await page.getByRole('banner').getByText('Connection lost').waitFor();
    const lost = page.getByRole('status', { name: 'Connection lost' });
    await lost.getByText(/^Reconnecting( in \d+ s|…)$/).waitFor();
    expect(await voltage.locator('td:nth-child(5)').innerText()).toMatch(/stale$/i);
    expect(await seriousFindings(page)).toEqual([]);
    await screenshot(page, 'link-lost-wide-dark');

    await startServer(page);
    await statusBar(page).getByText('Connected', { exact: true }).waitFor({ timeout: 20_000 });
    await expect.poll(() => voltage.locator('td:nth-child(5)').innerText(), { timeout: 5000 }).toMatch(/^\d+\.\d\d$/);
    expect(await lost.count()).toBe(0);
    await page.getByText('Reconnected', { exact: true }).waitFor();

    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();
    await stopServer(page);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps screenshots of the lost link and of the form problems, wide and narrow, in both themes', async () => {
    await inEveryLook(openPage, async (page, { narrow, name: look }) => {
      const port = await freePort();
      await startServer(page, port);
      await connectMaster(page, port);
      await stopServer(page);
      await statusBar(page).getByText('Connection lost', { exact: true }).waitFor({ timeout: 10_000 });
      await screenshot(page, `link-lost-${look}`);
      if (narrow) {
        await tab(page, narrow, 'Data');
        await screenshot(page, `link-lost-${look}-data`);
        await tab(page, narrow, /^Connect/);
      }
      await page.getByRole('status', { name: 'Connection lost' }).getByRole('button', { name: 'Cancel' }).click();
      await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();

      await page.getByLabel('Port', { exact: true }).fill('0');
      await page.getByLabel('Master Address').fill('70000');
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      await page.getByText('Enter a port from 1 to 65535').waitFor();
      expect(await page.getByLabel('Port', { exact: true }).evaluate((e) => e === document.activeElement)).toBe(true);
      expect(await seriousFindings(page)).toEqual([]);
      await screenshot(page, `form-problems-${look}`);

      await page.getByRole('button', { name: /^Outstation/ }).click();
      await page.getByLabel('Analog Points').fill('70000');
      await page.getByLabel('Outstation Addr').fill('-1');
      await page.getByRole('button', { name: 'Start Server' }).click();
      await page.getByText('Enter a count from 0 to 65535').waitFor();
      expect(await page.getByRole('button', { name: 'Stop Server' }).count()).toBe(0);
      await screenshot(page, `outstation-problems-${look}`);
    });
  });
});
