import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StationEntry, StationOutstationStatus, StationStatus } from '../../shared/bridge';
import type { FakeHandlers } from '../../shared/bridge/fake';
import { advance, outstationBackEnd, renderApp, settle } from '../../test/renderApp';
import { statusWords, whereText } from './StationList';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

const entry = (name: string, overrides: Partial<StationEntry> = {}): StationEntry => ({
  name,
  profile: 'ieee1815',
  bind_addr: '127.0.0.1',
  port: 20001,
  outstation_address: 10,
  template: null,
  tick_ms: null,
  ...overrides,
});

const running = (name: string, overrides: Partial<StationOutstationStatus> = {}): StationOutstationStatus => ({
  name,
  profile: 'ieee1815',
  address: '127.0.0.1',
  port: 20001,
  outstation_address: 10,
  listening: true,
  connected: false,
  master_peer: null,
  connections: 0,
  requests: 0,
  events_buffered: 0,
  events_dropped: 0,
  simulation_running: false,
  ...overrides,
});

const feeder = entry('feeder-1', { template: 'feeder', tick_ms: 1000 });
const spare = entry('spare', { profile: 'tavrin', port: 0, outstation_address: 13 });

/**
 * A back end with a station file of two outstations at `/srv/station.json`: the status follows the
 * loads, starts and stops, and each outstation's points say whose they are (its first analog value
 * is 1 for the first outstation, 2 for the second, 0 for the single one).
 */
function stationBackEnd(overrides: FakeHandlers = {}) {
  const status: StationStatus = { loaded: [], running: false, outstations: [] };
  const live = {
    'feeder-1': running('feeder-1', {
      connected: true,
      master_peer: '127.0.0.1:51234',
      connections: 1,
      requests: 42,
      events_buffered: 3,
      simulation_running: true,
    }),
    spare: running('spare', { profile: 'tavrin', port: 40123, outstation_address: 13, requests: 1, events_buffered: 1 }),
  };
  const handlers: FakeHandlers = outstationBackEnd({
    station_load: ({ path }) => {
      if (path !== '/srv/station.json') throw `${path}: cannot read the file: No such file or directory`;
      status.loaded = [feeder, spare];
      return status.loaded;
    },
    station_start: () => {
      status.running = true;
      status.outstations = [live['feeder-1'], live.spare];
      return status.outstations;
    },
    station_stop: (args) => {
      if (args.name === undefined) {
        status.running = false;
        status.outstations = [];
      } else {
        status.outstations = status.outstations.map((o) => (o.name === args.name ? { ...o, listening: false, connected: false } : o));
      }
      return null;
    },
    station_status: () => structuredClone(status),
    outstation_read_points: ({ name }) => {
      const first = name === 'feeder-1' ? 1 : name === 'spare' ? 2 : 0;
      return [[first, 0], [false], [0]];
    },
    outstation_read_events: () => [],
    ...overrides,
  });
  return handlers;
}

async function startStation(handlers = stationBackEnd()) {
  const app = renderApp(handlers);
  click('Outstation');
  fireEvent.change(screen.getByLabelText('Station File'), { target: { value: '/srv/station.json' } });
  click('Load');
  await settle();
  click('Start Station');
  await settle();
  return app;
}

const list = () => screen.getByRole('listbox', { name: 'Station outstations' });
const option = (name: string) => within(list()).getByRole('option', { name: new RegExp(`^${name}`) });
const namesAsked = (fake: ReturnType<typeof renderApp>['fake']) =>
  fake.callsOf('outstation_read_points').map((args) => args.name ?? null);

describe('station list', () => {
  it('says what each outstation is doing, in words', () => {
    const cases: Array<[string, Parameters<typeof statusWords>[0], string[]]> = [
      ['loaded, not started', { entry: feeder, status: null }, ['Not started']],
      [
        'a master connected, its simulation running',
        { entry: feeder, status: running('feeder-1', { connected: true, master_peer: '[::1]:5000', requests: 1, events_buffered: 1, simulation_running: true }) },
        ['Listening', 'master [::1]:5000', '1 request', '1 event buffered', 'simulation running'],
      ],
      [
        'no master, events dropped, no template',
        { entry: spare, status: running('spare', { requests: 7, events_buffered: 255, events_dropped: 4 }) },
        ['Listening', 'no master', '7 requests', '255 events buffered', '4 dropped'],
      ],
      [
        'stopped, its simulation with it',
        { entry: feeder, status: running('feeder-1', { listening: false, requests: 9 }) },
        ['Stopped', '9 requests'],
      ],
    ];
    for (const [what, row, words] of cases) expect(statusWords(row), what).toEqual(words);
    expect(whereText(spare, null)).toBe('127.0.0.1, a free port · address 13');
    expect(whereText(spare, running('spare', { address: '::1', port: 40123 }))).toBe('[::1]:40123 · address 13');
  });

  it('loads the file, starts the station and shows each outstation with its status as it is polled', async () => {
    const { fake, messages } = renderApp(stationBackEnd());
    click('Outstation');
    await settle();
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('button', { name: 'Load' })).toBeDisabled();
    fireEvent.change(screen.getByLabelText('Station File'), { target: { value: ' /srv/station.json ' } });
    click('Load');
    await settle();
    expect(fake.callsOf('station_load')).toEqual([{ path: '/srv/station.json' }]);
    expect(option('feeder-1')).toHaveTextContent('feeder-1ieee1815127.0.0.1:20001 · address 10Not started');
    expect(option('spare')).toHaveTextContent('127.0.0.1, a free port · address 13');
    expect(within(list()).queryByRole('option', { selected: true })).toBeNull();

    click('Start Station');
    await settle();
    expect(messages()).toEqual(['info Station loaded from /srv/station.json (2 outstations)', 'info Station started (2 outstations)']);
    expect(option('feeder-1')).toHaveAttribute('aria-selected', 'true');
    expect(option('feeder-1')).toHaveTextContent(
      'Listening·master 127.0.0.1:51234·42 requests·3 events buffered·simulation running'.replaceAll('·', ''),
    );
    expect(option('spare')).toHaveTextContent('127.0.0.1:40123 · address 13');
    expect(option('spare')).toHaveTextContent(/no master1 request1 event buffered$/);
    expect(screen.getByLabelText('Station File')).toBeDisabled();

    // Polled at an easy pace while the view is shown, not at all from the master's.
    const polls = fake.countOf('station_status');
    await advance(1000);
    expect(fake.countOf('station_status')).toBe(polls + 1);
    click('Master');
    await advance(3000);
    expect(fake.countOf('station_status')).toBe(polls + 1);
  });

  it("makes the points, events and log panes and their calls the selected outstation's", async () => {
    const { fake, messages } = await startStation();
    await settle();
    expect(namesAsked(fake)).toEqual(['feeder-1']);
    expect(within(screen.getByRole('table', { name: 'Points of feeder-1' })).getAllByRole('row')).toHaveLength(5);
    expect(screen.getByRole('heading', { name: 'Event Buffer (SOE) · feeder-1' })).toBeInTheDocument();
    expect(fake.callsOf('outstation_read_events').at(-1)).toEqual({ name: 'feeder-1' });

    // Each line goes to its own outstation's log; the one selected is the log shown.
    act(() => {
      fake.emit('station-log', { name: 'feeder-1', timestamp: 1, function_code: 0, message: 'Master connected from 127.0.0.1:51234' });
      fake.emit('station-log', { name: 'spare', timestamp: 2, function_code: 1, message: 'Read request' });
      fake.emit('station-log', { name: 'feeder-1', timestamp: 3, function_code: 1, message: 'Read request, 16 points' });
    });
    const logLines = () =>
      within(screen.getByRole('region', { name: /^Communication Log/ }))
        .queryAllByRole('listitem')
        .map((li) => li.textContent);
    expect(screen.getByRole('region', { name: 'Communication Log of feeder-1' })).toBeInTheDocument();
    expect(logLines()).toEqual([
      expect.stringMatching(/──Master connected from 127.0.0.1:51234$/),
      expect.stringMatching(/RX\s*Read request, 16 points$/),
    ]);

    // The arrows move the selection, and the next refresh asks for that outstation at once.
    list().focus();
    fireEvent.keyDown(list(), { key: 'ArrowDown' });
    await settle();
    expect(option('spare')).toHaveAttribute('aria-selected', 'true');
    expect(list()).toHaveAttribute('aria-activedescendant', option('spare').id);
    expect(namesAsked(fake).at(-1)).toBe('spare');
    expect(screen.getByRole('table', { name: 'Points of spare' })).toHaveTextContent('2.0');
    expect(logLines()).toEqual([expect.stringMatching(/RX\s*Read request$/)]);
    await advance(500);
    expect(namesAsked(fake).at(-1)).toBe('spare');

    fireEvent.keyDown(list(), { key: 'Home' });
    await settle();
    expect(namesAsked(fake).at(-1)).toBe('feeder-1');
    fireEvent.click(option('spare'));
    await settle();
    expect(namesAsked(fake).at(-1)).toBe('spare');
    // The application's own lines stay in its log, shown again in the master's view; the station's
    // lines that come meanwhile are kept for when the outstation view is back.
    click('Master');
    expect(screen.getByRole('region', { name: 'Communication Log' })).toBeInTheDocument();
    act(() => fake.emit('station-log', { name: 'spare', timestamp: 4, function_code: 0, message: 'Master disconnected' }));
    expect(messages()).toEqual(['info Station loaded from /srv/station.json (2 outstations)', 'info Station started (2 outstations)']);
    click('Outstation');
    expect(logLines().at(-1)).toMatch(/Master disconnected$/);
  });

  it('stops one outstation or the whole station, and shows the single server again after', async () => {
    const { fake, messages } = await startStation();
    click('Stop feeder-1');
    await settle();
    expect(fake.callsOf('station_stop')).toEqual([{ name: 'feeder-1' }]);
    expect(option('feeder-1')).toHaveTextContent(/Stopped42 requests$/);
    expect(screen.queryByRole('button', { name: 'Stop feeder-1' })).toBeNull();
    expect(messages().at(-1)).toBe('info Station outstation feeder-1 stopped');

    click('Stop Station');
    await settle();
    expect(fake.callsOf('station_stop').at(-1)).toEqual({});
    expect(within(list()).queryByRole('option', { selected: true })).toBeNull();
    expect(option('spare')).toHaveTextContent(/Not started$/);
    expect(screen.getByText('Configure and start the outstation server to view points')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Start Station' })).toBeInTheDocument();
    const asked = fake.countOf('outstation_read_points');
    await advance(2000);
    expect(fake.countOf('outstation_read_points')).toBe(asked);
  });

  it('counts as serving in the header and status bar, whose Disconnect stops the station', async () => {
    const { fake } = await startStation();
    const statusBar = screen.getByRole('contentinfo');
    expect(within(statusBar).getByText('Connected', { exact: true })).toBeInTheDocument();
    click('Disconnect');
    await settle();
    expect(fake.callsOf('station_stop')).toEqual([{}]);
    expect(within(statusBar).getByText('Disconnected', { exact: true })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Disconnect' })).toBeNull();
  });

  it('goes back to the single server on request when both run, whose calls carry no name', async () => {
    const handlers = stationBackEnd();
    const { fake } = renderApp(handlers);
    click('Outstation');
    click('Start Server');
    await settle();
    fireEvent.change(screen.getByLabelText('Station File'), { target: { value: '/srv/station.json' } });
    click('Load');
    await settle();
    click('Start Station');
    await settle();
    expect(namesAsked(fake).at(-1)).toBe('feeder-1');
    click('Show Outstation Server');
    await advance(500);
    expect(namesAsked(fake).at(-1)).toBe(null);
    expect(screen.getByRole('table', { name: 'Outstation points' })).toBeInTheDocument();
    expect(within(list()).queryByRole('option', { selected: true })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Show Outstation Server' })).toBeNull();

    // Started while a station outstation is shown, the single server is the one shown.
    fireEvent.click(option('spare'));
    await settle();
    expect(namesAsked(fake).at(-1)).toBe('spare');
    click('Stop Server');
    await settle();
    click('Start Server');
    await settle();
    await advance(500);
    expect(within(list()).queryByRole('option', { selected: true })).toBeNull();
    expect(namesAsked(fake).at(-1)).toBe(null);
  });

  it("says the back end's text when a load or start fails, and takes up a station another page started", async () => {
    const { fake, messages } = renderApp(
      stationBackEnd({
        station_start: () => {
          throw 'outstation `spare` cannot listen on 127.0.0.1:20004: Address already in use';
        },
      }),
    );
    click('Outstation');
    fireEvent.change(screen.getByLabelText('Station File'), { target: { value: '/srv/missing.json' } });
    click('Load');
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('/srv/missing.json: cannot read the file: No such file or directory');
    expect(screen.getByLabelText('Station File')).toHaveAttribute('aria-invalid', 'true');
    fireEvent.change(screen.getByLabelText('Station File'), { target: { value: '/srv/station.json' } });
    click('Load');
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    click('Start Station');
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('outstation `spare` cannot listen on 127.0.0.1:20004: Address already in use');
    expect(messages().at(-1)).toBe('error Station start failed: outstation `spare` cannot listen on 127.0.0.1:20004: Address already in use');

    // Started elsewhere: the next poll shows it running, its first outstation chosen.
    fake.handlers.station_status = () => ({ loaded: [feeder], running: true, outstations: [running('feeder-1')] });
    await advance(1000);
    expect(option('feeder-1')).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByRole('button', { name: 'Stop Station' })).toBeInTheDocument();
  });
});
