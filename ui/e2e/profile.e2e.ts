import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

const statusBar = (page: Page) => page.getByRole('contentinfo');

describe('protocol choice over the real back end', () => {
  // A standard outstation does not answer the dialect's link reset, so the connect fails; an
  // outstation of the dialect closes the connection at the standard master's first request, so
  // the link is lost. Either way the hint names the other framing.
  it.each([
    ['a master of the dialect against a standard outstation', 'ieee1815', 'tavrin', 'IEEE 1815'],
    ['a standard master against an outstation of the dialect', 'tavrin', 'ieee1815', 'DNP3 Tavrin'],
  ])('%s is offered the other profile, and connects with it in one click', async (_case, outstation, master, offered) => {
    const { page, errors } = await openPage();
    const port = await freePort();
    await page.getByRole('button', { name: 'Outstation', exact: true }).click();
    await page.getByLabel('TCP Port').fill(String(port));
    await page.getByRole('combobox', { name: 'Protocol' }).selectOption(outstation);
    await page.getByRole('button', { name: 'Start Server' }).click();
    await page.getByRole('button', { name: 'Stop Server' }).waitFor();
    await page.getByRole('button', { name: 'Master', exact: true }).click();

    await page.getByLabel('IP Address').fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(port));
    await page.getByRole('combobox', { name: 'Protocol' }).selectOption(master);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const hint = page.getByRole('note', { name: 'Protocol hint' });
    await hint.waitFor({ timeout: 15_000 });
    await screenshot(page, `master-protocol-hint-${master}`);
    await hint.getByRole('button', { name: `Switch to ${offered} and connect` }).click();
    await statusBar(page).getByText('Connected', { exact: true }).waitFor({ timeout: 10_000 });
    expect(await page.getByRole('combobox', { name: 'Protocol' }).inputValue()).toBe(outstation);
    if (outstation === 'tavrin') {
      // Both ends speak the dialect now, and the polls are answered.
      await expect.poll(() => statusBar(page).innerText(), { timeout: 5000 }).toMatch(/[1-9]\d* polls/);
    }

    await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
    await statusBar(page).getByText('Disconnected', { exact: true }).waitFor();
    await page.getByRole('button', { name: /^Outstation/ }).click();
    await page.getByRole('button', { name: 'Stop Server' }).click();
    await page.getByRole('button', { name: 'Start Server' }).waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });
});
