import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

const statusBar = (page: Page) => page.getByRole('contentinfo');
const deviceRow = (page: Page, name: RegExp) => page.getByRole('table', { name: 'Device points' }).getByRole('row', { name });
const outstationRow = (page: Page, type: string, index: number) =>
  page.getByRole('table', { name: 'Outstation points' }).getByRole('row', { name: new RegExp(`^${index} ${type}\\b`) });

describe('the standard profile end to end', () => {
  it('fills the device points, operates a latch and a float output seen at both ends, and fills the events from a scan', async () => {
    const { page, errors } = await openPage();
    const port = await freePort();

    // A standard outstation simulating the feeder, with room beyond the template's points.
    await page.getByRole('button', { name: 'Outstation', exact: true }).click();
    await page.getByLabel('TCP Port').fill(String(port));
    await page.getByLabel('Analog Points').fill('12');
    await page.getByRole('combobox', { name: 'Protocol' }).selectOption('ieee1815');
    await page.getByRole('button', { name: 'Start Server' }).click();
    await page.getByRole('button', { name: 'Stop Server' }).waitFor();
    await page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
    await page.getByRole('button', { name: '▶ Play' }).click();
    await page.getByRole('button', { name: '❚❚ Pause' }).waitFor();

    // A standard master; a long poll interval leaves the events for the scans.
    await page.getByRole('button', { name: /^Master/ }).click();
    await page.getByLabel('IP Address').fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(port));
    await page.getByLabel('Poll Interval (ms)').fill('600000');
    await page.getByRole('combobox', { name: 'Protocol' }).selectOption('ieee1815');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await statusBar(page).getByText('Connected', { exact: true }).waitFor({ timeout: 10_000 });

    await page.getByRole('button', { name: /^Device Points/ }).click();
    await deviceRow(page, /^AI 11\b/).waitFor({ timeout: 10_000 });
    // The template's names, the standard's flags.
    await deviceRow(page, /^AI 0 Voltage_AB\b.*\bONLINE\b/).waitFor();
    await deviceRow(page, /^BI 5\b.*\bOFF ONLINE\b/).waitFor();
    await screenshot(page, 'ieee1815-device-points');

    // A latch on binary point 5.
    await page.getByRole('button', { name: 'Monitor BI 5' }).click();
    await page.getByRole('button', { name: 'Monitor AI 11' }).click();
    await page.getByRole('button', { name: /^Monitored/ }).click();
    await page.getByRole('table', { name: 'Master points' }).getByRole('row', { name: /^BI 5/ }).click();
    const operate = page.getByRole('dialog', { name: 'Operate binary output' });
    await operate.getByRole('combobox', { name: 'Control' }).selectOption('latch_on');
    await operate.getByRole('checkbox', { name: 'Select before operate' }).check();
    await screenshot(page, 'ieee1815-operate-dialog');
    await operate.getByRole('button', { name: 'Operate' }).click();
    await page.getByText('Operate confirmed for BI 5').waitFor({ timeout: 10_000 });

    // A 32-bit float to analog point 11.
    await page.getByRole('table', { name: 'Master points' }).getByRole('row', { name: /^AI 11/ }).click();
    const analog = page.getByRole('dialog', { name: 'Write analog output' });
    expect(await analog.getByRole('combobox', { name: 'Variation' }).inputValue()).toBe('3');
    await analog.getByRole('textbox', { name: 'Value' }).fill('77.5');
    await screenshot(page, 'ieee1815-analog-output-dialog');
    await analog.getByRole('button', { name: 'Write' }).click();
    await page.getByText('Operate confirmed for AI 11').waitFor({ timeout: 10_000 });

    // Both seen by the master...
    await page.getByRole('button', { name: /^Device Points/ }).click();
    await page.getByRole('button', { name: 'Read All' }).click();
    await deviceRow(page, /^BI 5\b.*\bON ONLINE\b/).waitFor({ timeout: 10_000 });
    await deviceRow(page, /^AI 11\b.*\b77\.5\b/).waitFor({ timeout: 10_000 });

    // ...and by the outstation.
    await page.getByRole('button', { name: /^Outstation/ }).click();
    await outstationRow(page, 'Binary', 5).getByText('Online').waitFor({ timeout: 5000 });
    await outstationRow(page, 'Analog', 11).getByText('77.500').waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: /^Master/ }).click();

    // The simulation goes on making events; a scan of each class takes them into the list.
    await page.waitForTimeout(2500);
    for (const n of [1, 2, 3]) {
      await page.getByRole('button', { name: `Class ${n}` }).click();
      await page.getByText(new RegExp(`Class ${n} scan returned \\d+ events`)).last().waitFor({ timeout: 10_000 });
    }
    await page.getByRole('button', { name: /^Events \(\d+\)/ }).click();
    const events = page.getByRole('table', { name: 'Events' }).getByRole('row');
    expect(await events.count()).toBeGreaterThan(1);
    // The standard's events carry their flags and their own time. The master's polls go on beside
    // the scans, and a standard integrity poll takes events too, so the newest may be the poll's.
    expect(await events.nth(1).innerText()).toMatch(/ONLINE\s+(Class [123]|Integrity poll)/);
    await screenshot(page, 'ieee1815-events');

    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();
    await page.getByRole('button', { name: /^Outstation/ }).click();
    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });
});
