import { AxeBuilder } from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, screenshot, serveForSuite } from './serve';

const openPage = serveForSuite();

/** The serious and critical findings of an accessibility check of the whole page, one line each. */
async function accessFindings(page: Page): Promise<string[]> {
  const results = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(' | ')}`);
}

/**
 * Elements that reach past the viewport's sides where no scroll container holds them: they would be
 * cut off the screen. The page itself must not scroll sideways either.
 */
function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const fits = (r: DOMRect) => r.left >= -1 && r.right <= width + 1;
    const describe = (el: Element) => {
      const name = el.getAttribute('aria-label') ?? (el.textContent ?? '').trim().slice(0, 30);
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.split(' ').join('.')}` : ''} "${name}"`;
    };
    const held = (el: Element) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const style = getComputedStyle(p);
        if (/(auto|scroll|hidden|clip)/.test(style.overflowX) && fits(p.getBoundingClientRect())) return true;
      }
      return false;
    };
    const found: string[] = [];
    // A label cut inside its own box is as lost as one off the screen.
    for (const tab of document.querySelectorAll('[role=tab]')) {
      if (tab.scrollWidth > tab.clientWidth + 1) found.push(`${describe(tab)} is cut (${tab.scrollWidth} > ${tab.clientWidth})`);
    }
    if (document.documentElement.scrollWidth > width + 1) found.push(`the page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || fits(r) || held(el)) continue;
      found.push(`${describe(el)}: ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return found;
  });
}

/** An outstation with the feeder simulated (so it has events), a master polling it, a trend and the trace. */
async function busyApp(page: Page, narrow: boolean) {
  const tab = (name: string | RegExp) => (narrow ? page.getByRole('tab', { name }).click() : Promise.resolve());
  const port = await freePort();
  await page.getByRole('button', { name: 'Outstation', exact: true }).click();
  await page.getByLabel('TCP Port').fill(String(port));
  await page.getByRole('button', { name: 'Start Server' }).click();
  await page.getByRole('button', { name: 'Stop Server' }).waitFor();
  await tab('Template');
  await page.getByRole('combobox', { name: 'Device template' }).selectOption('feeder');
  await page.getByRole('button', { name: '▶ Play' }).click();
  await tab(/^Connect/);
  await page.getByRole('button', { name: 'Master', exact: true }).click();
  await page.getByLabel('IP Address').fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(String(port));
  await page.getByLabel('Poll Interval (ms)').fill('500');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('contentinfo').getByText('Connected', { exact: true }).waitFor();
  await tab('Data');
  await page.getByRole('table', { name: 'Master points' }).getByRole('button', { name: 'Add' }).first().click();
  await tab('Frames');
  if (!narrow) await page.getByRole('tab', { name: 'Frames' }).click();
  // The back end keeps the trace on for the pages that come after the one that turned it on.
  const trace = page.getByRole('switch', { name: 'Trace' });
  if ((await trace.getAttribute('aria-checked')) !== 'true') await trace.click();
  await page.getByRole('listbox', { name: 'Frames' }).getByRole('option').first().waitFor({ timeout: 10_000 });
}

/** Disconnects the master and stops the outstation, so the next page finds nothing running. */
async function endBusyApp(page: Page) {
  await page.getByRole('banner').getByRole('button', { name: 'Disconnect' }).click();
  await page.getByRole('contentinfo').getByText('Disconnected', { exact: true }).waitFor();
  await page.getByRole('button', { name: /^Outstation/ }).click();
  await page.getByRole('button', { name: 'Stop Server' }).click();
  await page.getByRole('button', { name: 'Start Server' }).waitFor();
  await page.getByRole('button', { name: 'Master', exact: true }).click();
}

describe('accessibility and small screens over the real back end', () => {
  for (const colorScheme of ['dark', 'light'] as const) {
    it(`has no serious accessibility finding in any wide view, ${colorScheme}`, async () => {
      const { page, errors } = await openPage({ colorScheme });
      const findings: Record<string, string[]> = {};
      const check = async (view: string) => {
        findings[view] = await accessFindings(page);
      };
      await check('master, nothing running');
      await busyApp(page, false);
      await page.getByRole('listbox', { name: 'Frames' }).getByRole('option').last().click();
      await page.getByRole('combobox', { name: 'Time filter' }).selectOption('last');
      await check('master, frames');
      await screenshot(page, `access-frames-wide-${colorScheme}`);
      await page.getByRole('tab', { name: /^Trend/ }).click();
      await page.getByRole('img', { name: 'Trend chart showing live data' }).waitFor();
      await check('master, trend');
      await screenshot(page, `access-trend-wide-${colorScheme}`);
      await page.getByRole('tab', { name: 'Comm Log' }).click();
      await page.getByRole('searchbox', { name: 'Search log' }).fill('poll');
      await check('master, log');
      await screenshot(page, `access-log-wide-${colorScheme}`);
      await page.getByRole('searchbox', { name: 'Search log' }).fill('');
      await page.getByRole('button', { name: /^Device Points/ }).click();
      await page.getByRole('table', { name: 'Device points' }).getByRole('row').nth(1).waitFor({ timeout: 10_000 });
      await check('master, device points');
      await page.getByRole('button', { name: 'Class 1' }).click();
      await page.getByRole('button', { name: /^Events/ }).click();
      await check('master, events');
      await page.getByRole('button', { name: /^Monitored/ }).click();
      const row = page.getByRole('table', { name: 'Master points' }).getByRole('row').nth(1);
      await row.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Write value' }).waitFor();
      await check('write dialog');
      await screenshot(page, `access-write-wide-${colorScheme}`);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      expect(await row.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.getByRole('banner').getByRole('button', { name: 'Info' }).click();
      await page.getByRole('dialog', { name: 'DNP3 Tavrin' }).waitFor();
      await check('about dialog');
      await screenshot(page, `access-about-wide-${colorScheme}`);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: /^Outstation/ }).click();
      await page.getByRole('list', { name: 'Buffered events' }).waitFor();
      await check('outstation');
      await screenshot(page, `access-outstation-wide-${colorScheme}`);
      await page.getByRole('button', { name: 'Master', exact: true }).click();
      await endBusyApp(page);
      expect(findings).toEqual(Object.fromEntries(Object.keys(findings).map((view) => [view, []])));
      expect(errors).toEqual([]);
      await page.close();
    });

    it(`keeps every narrow view inside 390 px, with no serious accessibility finding, ${colorScheme}`, async () => {
      const { page, errors } = await openPage({ width: 390, height: 844, colorScheme });
      await busyApp(page, true);
      await page.getByRole('listbox', { name: 'Frames' }).getByRole('option').last().click();
      const found: Record<string, string[]> = {};
      const views: [string, string | RegExp][] = [
        ['frames', 'Frames'],
        ['connect', /^Connect/],
        ['data', 'Data'],
        ['device points', 'Data'],
        ['template', 'Template'],
        ['log', 'Log'],
        ['trend', 'Trend'],
      ];
      for (const [name, tab] of views) {
        await page.getByRole('tab', { name: tab }).click();
        if (name === 'device points') await page.getByRole('button', { name: /^Device Points/ }).click();
        await page.waitForTimeout(200);
        found[name] = [...(await overflowing(page)), ...(await accessFindings(page))];
        if (name === 'device points') await page.getByRole('button', { name: /^Monitored/ }).click();
        if (name === 'data') {
          // The trend buttons fit on the screen, not only inside the table's scroll.
          const cut = await page
            .getByRole('table', { name: 'Master points' })
            .getByRole('button')
            .evaluateAll((buttons) => buttons.filter((b) => b.getBoundingClientRect().right > document.documentElement.clientWidth).length);
          if (cut > 0) found[name].push(`${cut} trend buttons past the screen's edge`);
        }
        await screenshot(page, `access-narrow-${name}-${colorScheme}`);
      }
      await page.getByRole('tab', { name: /^Connect/ }).click();
      await page.getByRole('button', { name: /^Outstation/ }).click();
      for (const [name, tab] of [
        ['outstation connect', /^Connect/],
        ['outstation data', 'Data'],
      ] as [string, string | RegExp][]) {
        await page.getByRole('tab', { name: tab }).click();
        await page.waitForTimeout(200);
        found[name] = [...(await overflowing(page)), ...(await accessFindings(page))];
      }
      await page.getByRole('tab', { name: /^Connect/ }).click();
      await page.getByRole('button', { name: 'Master', exact: true }).click();
      await endBusyApp(page);
      expect(found).toEqual(Object.fromEntries(Object.keys(found).map((view) => [view, []])));
      expect(errors).toEqual([]);
      await page.close();
    });
  }

  it('fits the frame filter and its placeholder at 700 px', async () => {
    const { page } = await openPage({ width: 700, height: 900 });
    await page.getByRole('tab', { name: 'Frames' }).click();
    const filter = page.getByRole('searchbox', { name: 'Filter frames' });
    const fits = await filter.evaluate((input: HTMLInputElement) => {
      const probe = document.createElement('span');
      const style = getComputedStyle(input);
      probe.style.font = style.font;
      probe.style.position = 'absolute';
      probe.style.whiteSpace = 'pre';
      probe.textContent = input.placeholder;
      document.body.append(probe);
      const needed = probe.getBoundingClientRect().width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      probe.remove();
      return needed <= input.clientWidth;
    });
    expect(fits).toBe(true);
    expect(await overflowing(page)).toEqual([]);
    await page.close();
  });
});
