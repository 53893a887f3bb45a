import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, inEveryLook, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

async function startOutstation(page: Page, port: number) {
  await page.getByRole('button', { name: 'Outstation', exact: true }).click();
  await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
}

const liveValues = (page: Page) => page.getByRole('list', { name: 'Live values' }).innerText();

describe('outstation over the real back end', () => {
  it('starts, fills the table, simulates the feeder, stops and exports the log', async () => {
    const { page, errors } = await openPage();
    const port = await freePort();
    await startOutstation(page, port);
    await page.getByText(`24 points active. External masters can connect on port ${port}.`).waitFor();
    expect(await page.getByRole('table', { name: 'Outstation points' }).getByRole('row').count()).toBe(25);

    await page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
    await page.getByRole('button', { name: '▶ Play' }).click();
    await page.getByRole('button', { name: '❚❚ Pause' }).waitFor();
    await page.getByRole('list', { name: 'Live values' }).waitFor();
    const first = await liveValues(page);
    await expect.poll(() => liveValues(page), { timeout: 5000 }).not.toBe(first);
    await page.getByRole('list', { name: 'Buffered events' }).waitFor();
    const events = await page.getByRole('list', { name: 'Buffered events' }).innerText();
    await expect.poll(() => page.getByRole('list', { name: 'Buffered events' }).innerText(), { timeout: 5000 }).not.toBe(
      events,
    );

    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();
    const stopped = await liveValues(page);
    await page.waitForTimeout(1500);
    expect(await liveValues(page)).toBe(stopped);

    await page.getByRole('button', { name: 'Start Server' }).click();
    await page.getByRole('button', { name: '▶ Play' }).waitFor();

    await page.getByRole('button', { name: 'Export' }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('menuitem', { name: 'Export to CSV' }).click(),
    ]);
    const name = download.suggestedFilename();
    expect(name).toMatch(/^modbus-log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    const csv = readFileSync((await download.path())!, 'utf8').split('\n');
    expect(csv[0]).toBe('Timestamp,Direction,Message');
    // Each line stamped with date, time and offset; the direction in plain words.
    const stamp = '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d';
    const started = new RegExp(`^${stamp},info,"Outstation started on port ${port} \\(10 analog, 10 binary, 4 counter\\)"$`);
    expect(csv.some((l) => started.test(l))).toBe(true);
    expect(csv.some((l) => /,info,"Simulation started \(1000ms tick\)"$/.test(l))).toBe(true);
    expect(csv.some((l) => /,info,"Outstation stopped"$/.test(l))).toBe(true);
    expect(csv.slice(1).every((l) => new RegExp(`^${stamp},(TX|RX|info|error),"`).test(l))).toBe(true);
    await page.getByText(`Log exported to ${name}`).waitFor();

    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });

  it('logs the back end text when the port is taken', async () => {
    const { page } = await openPage();
    const other = await openPage();
    const port = await freePort();
    await startOutstation(other.page, port);
    await page.getByRole('button', { name: 'Outstation', exact: true }).click();
    await page.getByLabel('TCP Port').fill(String(port));
    await page.getByRole('button', { name: 'Start Server' }).click();
    await page.getByText(/^Outstation start failed: ./).waitFor();
    expect(await page.getByLabel('TCP Port').isEnabled()).toBe(true);
    await other.page.getByRole('button', { name: 'Stop Server' }).click();
    await other.page.getByRole('button', { name: 'Start Server' }).waitFor();
    await page.close();
    await other.page.close();
  });

  it("runs a station from its file: each outstation's status, its points, its master and its log when chosen", async () => {
    const { page, errors } = await openPage();
    const [first, second] = [await freePort(), await freePort()];
    const file = join(tmpdir(), `tavrin-e2e-station-${process.pid}.json`);
    writeFileSync(
      file,
      JSON.stringify({
        outstations: [
          { name: 'feeder-1', bind_addr: '127.0.0.1', port: first, outstation_address: 10, template: 'feeder', tick_ms: 1000 },
          { name: 'spare-rtu', bind_addr: '127.0.0.1', port: second, outstation_address: 10, analog_count: 3, binary_count: 1, counter_count: 1 },
        ],
      }),
    );
    await page.getByRole('button', { name: 'Outstation', exact: true }).click();
    await page.getByLabel('Station File').fill(file);
    await page.getByRole('button', { name: 'Load', exact: true }).click();
    await page.getByRole('button', { name: 'Start Station' }).click();
    rmSync(file);
    const option = (name: string) => page.getByRole('listbox', { name: 'Station outstations' }).getByRole('option', { name: new RegExp(`^${name}`) });
    await expect.poll(() => option('feeder-1').getAttribute('aria-selected')).toBe('true');
    await expect.poll(() => option('feeder-1').innerText()).toMatch(/Listening/);
    await page.getByRole('table', { name: 'Points of feeder-1' }).getByText('Voltage_AB').waitFor();

    // The page's own master on the second outstation.
    await page.getByRole('button', { name: 'Master', exact: true }).click();
    await page.getByLabel('IP Address').fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(second));
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();
    await page.getByRole('button', { name: /^Outstation/ }).click();
    await option('spare-rtu').click();
    await expect.poll(() => option('spare-rtu').innerText()).toMatch(/master 127\.0\.0\.1:\d+/);
    const peer = /master (127\.0\.0\.1:\d+)/.exec(await option('spare-rtu').innerText())![1];
    expect(await page.getByRole('table', { name: 'Points of spare-rtu' }).getByRole('row').count()).toBe(6);
    await page.getByRole('region', { name: 'Communication Log of spare-rtu' }).getByText(`Master connected from ${peer}`).waitFor();

    await page.getByRole('button', { name: 'Master', exact: true }).click();
    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await page.getByRole('contentinfo').getByText('Disconnected', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Outstation', exact: true }).click();
    await page.getByRole('button', { name: 'Stop spare-rtu' }).click();
    await expect.poll(() => option('spare-rtu').innerText()).toMatch(/Stopped/);
    await page.getByRole('button', { name: 'Stop Station' }).click();
    await page.getByRole('button', { name: 'Start Station' }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps screenshots of the wide and narrow layouts in both themes', async () => {
    await inEveryLook(openPage, async (page, { narrow, name }) => {
      if (narrow) {
        await page.getByRole('tab', { name: 'Template' }).click();
        await page.getByRole('combobox', { name: 'Device template' }).selectOption('transformer');
        await page.getByRole('tab', { name: /^Connect/ }).click();
      } else {
        await page.getByRole('combobox', { name: 'Device template' }).selectOption('transformer');
      }
      await startOutstation(page, await freePort());
      if (!narrow) {
        await page.getByRole('button', { name: '▶ Play' }).click();
        await page.getByRole('list', { name: 'Live values' }).waitFor();
      }
      await page.getByText(/^24 points active/).waitFor();
      await screenshot(page, name);
      if (narrow) {
        await page.getByRole('tab', { name: 'Data' }).click();
        await screenshot(page, `${name}-data`);
      }
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await page.getByText('Disconnected', { exact: true }).waitFor();
    });
  });
});
