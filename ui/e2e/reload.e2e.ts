import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, inEveryLook, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

const statusBar = (page: Page) => page.getByRole('contentinfo');

async function startOutstation(page: Page, port: number) {
  await page.getByRole('button', { name: 'Outstation', exact: true }).click();
  await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
}

async function connectMaster(page: Page, port: number) {
  await page.getByRole('button', { name: /^Master/ }).click();
  await page.getByLabel('IP Address').fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(String(port));
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await statusBar(page).getByText('Connected', { exact: true }).waitFor({ timeout: 10_000 });
}

describe('a page loaded after the back end started things', () => {
  it('shows the running outstation, simulation and master, and Stop stops the server', async () => {
    const { page, errors } = await openPage();
    const port = await freePort();
    await startOutstation(page, port);
    await page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
    await page.getByRole('button', { name: '▶ Play' }).click();
    await page.getByRole('button', { name: '❚❚ Pause' }).waitFor();
    await connectMaster(page, port);

    await page.reload();
    // The master polls on without a click, and the server shows as running.
    await statusBar(page).getByText('Connected', { exact: true }).waitFor({ timeout: 10_000 });
    await expect.poll(() => statusBar(page).innerText(), { timeout: 5000 }).toMatch(/[1-9]\d* polls/);
    await page.getByRole('button', { name: 'Outstation ●' }).click();
    expect(await page.getByLabel('TCP Port').inputValue()).toBe(String(port));
    await page.getByRole('button', { name: '❚❚ Pause' }).waitFor();
    await screenshot(page, 'reload-outstation-taken-up');

    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();
    // Stopped for real: the port is free again for a new start.
    await page.getByRole('button', { name: 'Start Server' }).click();
    await page.getByRole('button', { name: 'Stop Server' }).waitFor();
    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();

    await page.getByRole('button', { name: 'Master', exact: true }).click();
    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps screenshots of the device points, the events and the operate dialog in every look', async () => {
    const first = await openPage();
    const port = await freePort();
    await startOutstation(first.page, port);
    await first.page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
    await first.page.getByRole('button', { name: '▶ Play' }).click();
    await first.page.close();

    await inEveryLook(openPage, async (page, look) => {
      await connectMaster(page, port);
      if (look.narrow) await page.getByRole('tab', { name: 'Data' }).click();
      await page.getByRole('button', { name: /^Device Points/ }).click();
      await page.getByRole('table', { name: 'Device points' }).getByRole('row', { name: /AI 0|Voltage/ }).first().waitFor({ timeout: 10_000 });
      await screenshot(page, `master-device-points-${look.name}`);

      if (look.narrow) await page.getByRole('tab', { name: 'Connect' }).click();
      await page.getByRole('button', { name: 'Class 1' }).click();
      if (look.narrow) await page.getByRole('tab', { name: 'Data' }).click();
      await page.getByRole('button', { name: /^Events/ }).click();
      await screenshot(page, `master-events-${look.name}`);

      await page.getByRole('button', { name: /^Monitored/ }).click();
      await page.getByRole('table', { name: 'Master points' }).getByRole('row', { name: /^Voltage/ }).click();
      await page.getByRole('dialog', { name: 'Write value' }).waitFor();
      await screenshot(page, `master-write-note-${look.name}`);
      await page.getByRole('button', { name: 'Cancel' }).click();

      if (look.narrow) await page.getByRole('tab', { name: 'Connect' }).click();
      await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
      await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();
    });

    const last = await openPage();
    await last.page.getByRole('button', { name: 'Outstation ●' }).click();
    await last.page.getByRole('button', { name: 'Stop Server' }).click();
    await last.page.getByRole('button', { name: 'Start Server' }).waitFor();
    await last.page.close();
  });
});
