import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OutstationEvent } from '../../shared/bridge';
import { advance, outstationBackEnd, renderApp, settle } from '../../test/renderApp';
import { eventPointText, eventValueText, pointRows, templatePointNames } from './points';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

async function startOutstation(handlers = outstationBackEnd()) {
  const app = renderApp(handlers);
  click('Outstation');
  click('Start Server');
  await settle();
  return app;
}

const eventLines = () =>
  within(screen.getByRole('list', { name: 'Buffered events' }))
    .getAllByRole('listitem')
    .map((li) => li.textContent);

describe('outstation start and stop', () => {
  it('starts with the seven settings, locks the inputs and shows the running state everywhere', async () => {
    const { fake, messages } = renderApp(outstationBackEnd());
    click('Outstation');
    fireEvent.change(screen.getByLabelText('TCP Port'), { target: { value: '20005' } });
    fireEvent.change(screen.getByLabelText('Counters'), { target: { value: '' } });
    click('Start Server');
    await settle();

    expect(fake.callsOf('outstation_start')).toEqual([
      {
        config: {
          port: 20005,
          bind_addr: '0.0.0.0',
          master_address: 1,
          outstation_address: 10,
          analog_count: 10,
          binary_count: 10,
          counter_count: 0,
          profile: 'tavrin',
        },
      },
    ]);
    expect(messages()).toEqual(['info Outstation started on port 20005 (10 analog, 10 binary, 0 counter)']);
    for (const label of ['TCP Port', 'Master Addr', 'Outstation Addr', 'Analog Points', 'Binary Points', 'Counters']) {
      expect(screen.getByLabelText(label)).toBeDisabled();
    }
    expect(screen.getByRole('button', { name: 'Stop Server' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Outstation ●' })).toBeInTheDocument();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByText('0 points active. External masters can connect on port 20005.')).toBeInTheDocument();
    expect(screen.getByText('No events buffered yet')).toBeInTheDocument();
    expect(screen.getByText('No data')).toBeInTheDocument();
  });

  it('logs a failed start with the back end text and leaves the inputs editable', async () => {
    const { messages } = await startOutstation(
      outstationBackEnd({
        outstation_start: () => {
          throw 'Address already in use (os error 98)';
        },
      }),
    );
    expect(messages()).toEqual(['error Outstation start failed: Address already in use (os error 98)']);
    expect(screen.getByLabelText('TCP Port')).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Start Server' })).toBeInTheDocument();
    expect(screen.getByText('Configure and start the outstation server to view points')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Disconnect' })).toBeNull();
  });

  it('stops from the header in outstation mode, empties the view and logs it', async () => {
    const { fake, messages } = await startOutstation();
    await advance(500);
    click('Disconnect');
    await settle();
    expect(fake.countOf('outstation_stop')).toBe(1);
    expect(fake.countOf('disconnect')).toBe(0);
    expect(messages().at(-1)).toBe('info Outstation stopped');
    expect(screen.getByText('Configure and start the outstation server to view points')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Outstation' })).toBeInTheDocument();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
  });

  it('keeps running when the stop fails', async () => {
    const { messages } = await startOutstation(
      outstationBackEnd({
        outstation_stop: () => {
          throw 'bridge down';
        },
      }),
    );
    click('Stop Server');
    await settle();
    expect(messages().at(-1)).toBe('error Outstation stop failed: bridge down');
    expect(screen.getByRole('button', { name: 'Stop Server' })).toBeInTheDocument();
  });
});

describe('outstation refresh', () => {
  it('first refreshes 500 ms after the start, then fills the table with 24 rows', async () => {
    const { fake } = await startOutstation();
    await advance(499);
    expect(fake.countOf('outstation_read_points')).toBe(0);
    await advance(1);
    expect(fake.countOf('outstation_read_points')).toBe(1);
    expect(fake.countOf('outstation_read_events')).toBe(1);
    const table = screen.getByRole('table', { name: 'Outstation points' });
    expect(within(table).getAllByRole('row')).toHaveLength(25);
    expect(screen.getByText('24 points active. External masters can connect on port 20000.')).toBeInTheDocument();
  });

  it('sorting by Index interleaves the three kinds', async () => {
    await startOutstation();
    await advance(500);
    fireEvent.click(screen.getByRole('columnheader', { name: 'Index' }));
    const rows = within(screen.getByRole('table')).getAllByRole('row').slice(1);
    expect(rows.slice(0, 6).map((r) => r.textContent)).toEqual([
      '0Analog0.000',
      '0Binary' + 'Offline',
      '0Counter0',
      '1Analog0.000',
      '1Binary' + 'Offline',
      '1Counter0',
    ]);
  });

  it('refreshes only while outstation mode is shown, and subscribes to the server log over the same span', async () => {
    const { fake, messages } = await startOutstation();
    expect(fake.listenerCount('outstation-log')).toBe(1);
    act(() => fake.emit('outstation-log', { timestamp: 1, function_code: 0, message: 'Master connected from 127.0.0.1:50000' }));

    click('Master');
    expect(fake.listenerCount('outstation-log')).toBe(0);
    act(() => fake.emit('outstation-log', { timestamp: 2, function_code: 0, message: 'Master disconnected' }));
    await advance(2000);
    expect(fake.countOf('outstation_read_points')).toBe(0);
    expect(screen.getByRole('button', { name: 'Outstation ●' })).toBeInTheDocument();

    click('Outstation ●');
    await advance(500);
    expect(fake.countOf('outstation_read_points')).toBe(1);
    expect(messages().filter((m) => m.includes('Master'))).toEqual(['info Master connected from 127.0.0.1:50000']);
  });

  it("tags the server log by where it came from: a request of the master is RX, the server's own lines are notes", async () => {
    const { fake, messages } = await startOutstation();
    const line = (function_code: number, message: string) => fake.emit('outstation-log', { timestamp: 1, function_code, message });
    act(() => {
      line(1, 'Received READ (seq 3)');
      line(0, 'Link reset answered');
      line(0, 'Server stopped');
    });
    expect(messages().slice(-3)).toEqual(['rx Received READ (seq 3)', 'info Link reset answered', 'info Server stopped']);
  });

  it('keeps the last lists when a refresh fails, and drops answers that arrive after a stop', async () => {
    let fail = false;
    let release: (() => void) | null = null;
    const handlers = outstationBackEnd({
      outstation_read_points: () => {
        if (fail) throw 'Outstation not running';
        return [[1.5], [true], [7]];
      },
    });
    const { fake } = await startOutstation(handlers);
    await advance(500);
    expect(screen.getByText('3 points active. External masters can connect on port 20000.')).toBeInTheDocument();
    fail = true;
    await advance(500);
    expect(screen.getByText('1.500')).toBeInTheDocument();

    fake.handlers.outstation_read_points = () =>
      new Promise((resolve) => {
        release = () => resolve([[9], [], []]);
      });
    await advance(500);
    click('Stop Server');
    await settle();
    release!();
    await settle();
    click('Start Server');
    await settle();
    expect(screen.getByText('0 points active. External masters can connect on port 20000.')).toBeInTheDocument();
  });
});

describe('event buffer', () => {
  const event = (sequence: number, group: number, value: number, cls = 1): OutstationEvent => ({
    class: cls,
    group,
    index: sequence % 8,
    value,
    timestamp: new Date(2025, 0, 2, 14, 5, 9).getTime(),
    sequence,
  });

  it('lists the newest 20 events, oldest first', async () => {
    const events = Array.from({ length: 25 }, (_, i) => event(i + 1, 30, i));
    await startOutstation(outstationBackEnd({ outstation_read_events: () => events }));
    await advance(500);
    const lines = eventLines();
    expect(lines).toHaveLength(20);
    expect(lines[0]).toBe('C1 G30V4 idx6 5.000 14:05:09');
    expect(lines[19]).toBe('C1 G30V4 idx1 24.000 14:05:09');
  });

  // The variation is the one the event response carries, so the line and the decoded frame agree.
  it.each([
    [1, 'G1V2 idx3'],
    [20, 'G20V1 idx3'],
    [30, 'G30V4 idx3'],
    [40, 'G40V? idx3'],
  ])('an event of group %i is named %j', (group, text) => {
    expect(eventPointText({ ...event(3, group, 0) })).toBe(text);
  });

  it.each([
    [1, 1, 'Online'],
    [1, 0.5, 'Online'],
    [1, 0.49, 'Offline'],
    [20, 1234, '1234'],
    [30, 62.3, '62.300'],
    [30, null, 'NaN'],
  ])('group %i value %j reads %j', (group, value, text) => {
    expect(eventValueText({ ...event(1, group, 0), value })).toBe(text);
  });
});

describe('point rows', () => {
  it('reuses the rows of the last refresh whose values and names did not change', () => {
    const names = templatePointNames({ id: 't', name: 'T', description: '', points: [] });
    const analog = [1, 2];
    const binary = [true];
    const counters = [5];
    const first = pointRows(analog, binary, counters, names);
    const cache = { analog, binary, counters, names, rows: first };
    const second = pointRows([1, 3], [true, false], [5], names, cache);
    expect(second.map((row) => first.includes(row))).toEqual([true, false, true, false, true]);
    expect(second.map((row) => row.value)).toEqual(['1.000', '3.000', 'Online', 'Offline', '5']);
    // More analog points shift the others; they are found at their old places all the same.
    const shifted = pointRows([1, 2, 4], [true], [5], names, cache);
    expect(shifted[3]).toBe(first[2]);
    expect(shifted[4]).toBe(first[3]);
    // Other names rebuild every row.
    const renamed = pointRows(analog, binary, counters, templatePointNames(null), cache);
    expect(renamed.some((row) => first.includes(row))).toBe(false);
  });


  it('formats each kind and numbers each by its position', () => {
    expect(pointRows([62.3, 0], [true, false], [1234])).toEqual([
      { index: 0, type: 'Analog', name: '', value: '62.300', unit: '' },
      { index: 1, type: 'Analog', name: '', value: '0.000', unit: '' },
      { index: 0, type: 'Binary', name: '', value: 'Online', unit: '' },
      { index: 1, type: 'Binary', name: '', value: 'Offline', unit: '' },
      { index: 0, type: 'Counter', name: '', value: '1234', unit: '' },
    ]);
  });
});

describe('point table', () => {
  const table = () => screen.getByRole('table', { name: 'Outstation points' });
  const bodyRows = () =>
    within(table())
      .getAllByRole('row')
      .slice(1)
      .filter((row) => row.getAttribute('aria-hidden') !== 'true');
  const cells = (row: HTMLElement) => within(row).getAllByRole('cell').map((c) => c.textContent);

  it('names the points and gives their units from the chosen template', async () => {
    await startOutstation(
      outstationBackEnd({ outstation_read_points: () => [[13.82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5], [true, false], [42, 0, 0, 0]] }),
    );
    await advance(500);
    expect(cells(bodyRows()[0])).toEqual(['0', 'Analog', '', '13.820', '']);
    fireEvent.change(screen.getByRole('combobox', { name: 'Device template' }), { target: { value: 'feeder' } });
    await settle();
    await advance(500);
    const rows = bodyRows().map(cells);
    expect(rows[0]).toEqual(['0', 'Analog', 'Voltage_AB', '13.820', 'kV']);
    expect(rows[9]).toEqual(['9', 'Analog', 'PowerFactor', '0.000', '']);
    // A point the template does not name stays unnamed.
    expect(rows[10]).toEqual(['10', 'Analog', '', '5.000', '']);
    expect(rows[11]).toEqual(['0', 'Binary', 'Breaker_52_1', 'Online', '']);
    expect(rows[13]).toEqual(['0', 'Counter', 'Energy_kWh', '42', 'kWh']);
  });

  it('draws only the rows in view of 3 × 65535 points, and others as it scrolls', async () => {
    const many = 65535;
    await startOutstation(
      outstationBackEnd({
        outstation_read_points: () => [
          Array.from({ length: many }, (_, i) => i),
          Array.from({ length: many }, (_, i) => i % 2 === 0),
          Array.from({ length: many }, (_, i) => i),
        ],
      }),
    );
    await advance(500);
    expect(table()).toHaveAttribute('aria-rowcount', String(3 * many + 1));
    const drawn = bodyRows();
    expect(drawn.length).toBeLessThan(60);
    expect(cells(drawn[0])).toEqual(['0', 'Analog', '', '0.000', '']);

    const view = table().parentElement!;
    view.scrollTop = 26 * 100_000;
    fireEvent.scroll(view);
    const shown = bodyRows();
    expect(shown.length).toBeLessThan(60);
    // Row 100 000 is binary input 34 465, counted from the first row in view less the overscan.
    const positions = shown.map((row) => Number(row.getAttribute('aria-rowindex')) - 2);
    expect(positions).toContain(100_000);
    expect(cells(shown[positions.indexOf(100_000)])).toEqual(['34465', 'Binary', '', 'Offline', '']);
  });

  it('sorts the large table by value, numerically', async () => {
    const many = 1000;
    await startOutstation(
      outstationBackEnd({
        outstation_read_points: () => [Array.from({ length: many }, (_, i) => (i * 7919) % many), [], []],
      }),
    );
    await advance(500);
    fireEvent.click(screen.getByRole('columnheader', { name: 'Value' }));
    expect(bodyRows().slice(0, 3).map((r) => cells(r)[3])).toEqual(['0.000', '1.000', '2.000']);
  });
});
