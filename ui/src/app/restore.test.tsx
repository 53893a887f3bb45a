import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackendStatus, SimDnp3Profile } from '../shared/bridge';
import { builtInTemplates } from '../features/templates/builtIn';
import { advance, masterBackEnd, outstationBackEnd, renderApp, settle } from '../test/renderApp';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const idle: BackendStatus = {
  master: { connected: false, config: null },
  outstation: { running: false, config: null },
  simulation: { running: false, template: null, interval_ms: null },
  trace: { enabled: false },
};
const template: SimDnp3Profile = builtInTemplates[0];

describe('after a reload', () => {
  it('takes up a running outstation with its settings and simulation, and Stop stops them', async () => {
    const status: BackendStatus = {
      ...idle,
      outstation: {
        running: true,
        config: { port: 20011, bind_addr: '127.0.0.1', master_address: 2, outstation_address: 12, analog_count: 40, binary_count: 8, counter_count: 3, profile: 'ieee1815' },
      },
      simulation: { running: true, template, interval_ms: 250 },
    };
    const { fake, messages } = renderApp({ ...outstationBackEnd(), status: () => status });
    await settle();
    click('Outstation ●');
    expect(screen.getByLabelText('TCP Port')).toHaveDisplayValue('20011');
    expect(screen.getByLabelText('TCP Port')).toBeDisabled();
    expect(screen.getByLabelText('Analog Points')).toHaveDisplayValue('40');
    expect(screen.getByRole('combobox', { name: 'Protocol' })).toHaveValue('ieee1815');
    expect(messages()).toContain('info Outstation running on port 20011 since before this page was loaded');
    expect(messages()).toContain(`info Simulation running: ${template.name}`);
    // The refresh runs as for a server started here.
    await advance(600);
    expect(fake.countOf('outstation_read_points')).toBeGreaterThan(0);

    click('Stop Server');
    await settle();
    expect(fake.countOf('sim_stop')).toBe(1);
    expect(fake.countOf('outstation_stop')).toBe(1);
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeInTheDocument();
  });

  it('takes up the master\'s connection and polls it, and the trace that is on', async () => {
    const status: BackendStatus = {
      ...idle,
      master: { connected: true, config: { id: '10.0.0.7', host: '10.0.0.7', port: 20002, master_address: 3, outstation_address: 9, profile: 'ieee1815' } },
      trace: { enabled: true },
    };
    const { fake, messages } = renderApp({ ...masterBackEnd(), status: () => status, trace_set_enabled: ({ enabled }) => ({ enabled }) });
    await settle();
    expect(screen.getByRole('contentinfo')).toHaveTextContent(/^Connected/);
    expect(screen.getByLabelText('IP Address')).toHaveDisplayValue('10.0.0.7');
    expect(screen.getByLabelText('Outstation Address')).toHaveDisplayValue('9');
    expect(messages()).toContain('info Connected to 10.0.0.7:20002 before this page was loaded');
    expect(fake.countOf('read_tags')).toBe(1);
    expect(fake.countOf('connect')).toBe(0);
    expect(fake.callsOf('trace_set_enabled')).toEqual([{ enabled: true }]);

    fireEvent.click(within(screen.getByRole('complementary', { name: 'Controls' })).getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(fake.countOf('disconnect')).toBe(1);
  });

  it('starts as a fresh page where the back end runs nothing or cannot say', async () => {
    for (const handlers of [{ ...masterBackEnd(), status: () => idle }, masterBackEnd()]) {
      const { fake, messages, unmount } = renderApp(handlers);
      await settle();
      expect(fake.countOf('status')).toBe(1);
      expect(screen.getByRole('button', { name: 'Connect' })).toBeInTheDocument();
      expect(messages()).toEqual([]);
      unmount();
    }
  });
});
