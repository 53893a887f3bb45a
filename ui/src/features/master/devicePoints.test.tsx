import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DevicePoint, Dnp3Point } from '../../shared/bridge';
import { platform } from '../../shared/platform';
import { advance, masterBackEnd, outstationBackEnd, renderApp, settle } from '../../test/renderApp';
import { flagWords, mergeRead, pointKey } from './devicePoints';
import { eventsCsv, withEvents, type NewEvent } from './events';
import { connProfilesKey } from './profiles';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 7, 14, 5, 9));
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const table = (name: string) => within(screen.getByRole('table', { name }));
const rowsOf = (name: string) =>
  table(name)
    .getAllByRole('row')
    .slice(1)
    .map((r) => Array.from((r as HTMLTableRowElement).cells, (c) => c.textContent));

const point = (type: DevicePoint['type'], index: number, value: number | null, extra: Partial<DevicePoint> = {}): DevicePoint => {
  const group = { binary_input: 1, double_bit_input: 3, binary_output: 10, counter: 20, frozen_counter: 21, analog_input: 30, analog_output: 40 }[type];
  return { type, index, group, variation: 1, value, flags: 0x01, time: null, ...extra };
};

/** A device with two analog inputs, one binary input, one counter and an analog output; `device.points` is what the next read answers. */
function deviceBackEnd() {
  const device = {
    points: [
      point('analog_input', 1, 11.5),
      point('analog_input', 0, 230.25, { time: new Date(2026, 2, 7, 14, 5, 1, 250).getTime() }),
      point('binary_input', 0, 1, { flags: 0x81 }),
      point('counter', 2, 42, { flags: 0x03 }),
      point('analog_output', 0, 5, { flags: 0x21 }),
    ],
  };
  const handlers = masterBackEnd({ read_all: () => device.points });
  return { device, handlers };
}

async function connectedTo(handlers: ReturnType<typeof masterBackEnd>) {
  const app = renderApp(handlers);
  click('Connect');
  await settle();
  return app;
}

describe('flag words', () => {
  it.each([
    ['analog_input', 0x01, 'ONLINE'],
    ['analog_input', 0x21, 'ONLINE OVER_RANGE'],
    ['analog_input', 0x00, 'OFFLINE'],
    ['binary_input', 0x83, 'ONLINE RESTART'],
    ['binary_input', 0x1d, 'ONLINE COMM_LOST REMOTE_FORCED LOCAL_FORCED'],
    ['counter', 0x41, 'ONLINE DISCONTINUITY'],
    ['binary_output', 0x05, 'ONLINE COMM_LOST'],
    ['analog_output', null, '—'],
  ] as const)('%s with %s reads %j', (type, flags, words) => {
    expect(flagWords(type, flags)).toBe(words);
  });
});

describe('merging reads', () => {
  it('moves the change time only when the value or the flags change, and keeps points a read left out', () => {
    const first = mergeRead(new Map(), [point('analog_input', 0, 1), point('binary_input', 3, 0)], 1000);
    expect(first.get(pointKey('analog_input', 0))?.changedAt).toBeNull();
    const same = mergeRead(first, [point('analog_input', 0, 1)], 2000);
    expect(same.get(pointKey('analog_input', 0))?.changedAt).toBeNull();
    const flagged = mergeRead(same, [point('analog_input', 0, 1, { flags: 0x03 })], 3000);
    expect(flagged.get(pointKey('analog_input', 0))?.changedAt).toBe(3000);
    const moved = mergeRead(flagged, [point('analog_input', 0, 2, { flags: 0x03 })], 4000);
    expect(moved.get(pointKey('analog_input', 0))?.changedAt).toBe(4000);
    expect(moved.get(pointKey('binary_input', 3))?.point.value).toBe(0);
  });
});

describe('device points', () => {
  it('lists every point the device reported by type and index, with name, value, flags, own time and last change', async () => {
    const { device, handlers } = deviceBackEnd();
    const { fake } = await connectedTo(handlers);
    expect(fake.countOf('read_all')).toBe(0);
    click('Device Points');
    await settle();
    expect(rows()).toEqual([
      ['BI', '0', 'BreakerStatus', 'ON', 'ONLINE', '—', '—', 'Remove', 'Add'],
      ['CTR', '2', '', '42', 'ONLINE RESTART', '—', '—', 'Add', 'Add'],
      ['AI', '0', 'Voltage', '230.25', 'ONLINE', '14:05:01.250', '—', 'Remove', 'Add'],
      ['AI', '1', 'Current', '11.5', 'ONLINE', '—', '—', 'Remove', 'Add'],
      ['AO', '0', '', '5', 'ONLINE OVER_RANGE', '—', '—', 'Add', 'Add'],
    ]);

    // Every poll reads the whole device while its table is shown; a change flashes and is timed.
    device.points = device.points.map((p) => (p.type === 'analog_input' && p.index === 1 ? { ...p, value: 12 } : p));
    const reads = fake.countOf('read_all');
    await advance(1000);
    expect(fake.countOf('read_all')).toBe(reads + 1);
    const current = table('Device points').getByRole('row', { name: /Current/ });
    expect(within(current).getByText('12')).toHaveClass('value-changed');
    expect(within(current).getAllByRole('cell')[6]).toHaveTextContent('14:05:10');
    expect(within(table('Device points').getByRole('row', { name: /Voltage/ })).getByText('230.25')).not.toHaveClass('value-changed');

    // One type at a time.
    fireEvent.change(screen.getByRole('combobox', { name: 'Point type' }), { target: { value: 'analog_input' } });
    expect(rows().map((r) => r[2])).toEqual(['Voltage', 'Current']);

    // Hidden, the table costs the device nothing.
    click('Monitored (5)');
    const after = fake.countOf('read_all');
    await advance(3000);
    expect(fake.countOf('read_all')).toBe(after);
  });

  it('marks the device\'s values stale when the link is lost', async () => {
    const { handlers } = deviceBackEnd();
    let down = false;
    handlers.read_all = () => {
      if (down) throw 'Read failed: Read frame header failed: early eof';
      return [point('analog_input', 0, 230.25)];
    };
    await connectedTo(handlers);
    click('Device Points');
    await settle();
    expect(rows()[0][3]).toBe('230.25');
    down = true;
    click('Read All');
    await settle();
    expect(screen.getByRole('contentinfo')).toHaveTextContent(/^Connection lost/);
    expect(rows()[0][3]).toBe('230.25stale');
  });

  it('adds any point to the monitored list and the trend, and removes it again', async () => {
    const { handlers } = deviceBackEnd();
    const { fake } = await connectedTo(handlers);
    click('Device Points');
    await settle();
    click('Monitor CTR 2');
    click('Add AO 0 to trend');
    expect(screen.getByRole('tab', { name: 'Trend (1)' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Remove AO 0 from trend' })).toBeInTheDocument();

    click('Monitored (6)');
    await settle();
    const tags = fake.callsOf('read_tags').at(-1)!.tags;
    expect(tags.at(-1)).toEqual({ name: 'CTR 2', group: 20, variation: 1, index: 2 });
    expect(rowsOf('Master points').map((r) => r[0])).toEqual(['Voltage', 'Current', 'Frequency', 'BreakerStatus', 'Power', 'CTR 2']);

    click('Remove Voltage from monitored points');
    await settle();
    expect(fake.callsOf('read_tags').at(-1)!.tags.map((t: Dnp3Point) => t.name)).toEqual(['Current', 'Frequency', 'BreakerStatus', 'Power', 'CTR 2']);
    click('Default Points');
    await settle();
    expect(rowsOf('Master points').map((r) => r[0])).toEqual(['Voltage', 'Current', 'Frequency', 'BreakerStatus', 'Power']);
    expect(screen.getByRole('button', { name: 'Default Points' })).toBeDisabled();
  });

  it('keeps the monitored list with the connection profile, and the default list where a profile has none', async () => {
    const { handlers } = deviceBackEnd();
    await connectedTo(handlers);
    click('Device Points');
    await settle();
    click('Monitor AO 0');
    fireEvent.click(within(screen.getByRole('complementary', { name: 'Controls' })).getByRole('button', { name: 'Disconnect' }));
    await settle();
    fireEvent.change(screen.getByRole('textbox', { name: 'New profile name' }), { target: { value: 'Feeder' } });
    click('Save Profile');
    const stored = JSON.parse(localStorage.getItem(connProfilesKey)!);
    expect(stored[0].points.at(-1)).toEqual({ name: 'AO 0', group: 40, variation: 1, index: 0 });

    // Changing the list shows the profile modified; loading a profile without a list gives the default.
    click('Monitored (6)');
    click('Remove AO 0 from monitored points');
    expect(screen.getByRole('status', { name: 'Profile state' })).toHaveTextContent('Modified');
    click('Revert');
    expect(screen.getByRole('button', { name: 'Monitored (6)' })).toBeInTheDocument();

    // A profile saved with the default list stores none, and loading it brings the default back.
    const profile = screen.getByRole('combobox', { name: 'Connection profile' });
    fireEvent.change(profile, { target: { value: '' } });
    click('Default Points');
    fireEvent.change(screen.getByRole('textbox', { name: 'New profile name' }), { target: { value: 'Plain' } });
    click('Save Profile');
    expect(JSON.parse(localStorage.getItem(connProfilesKey)!)[1]).not.toHaveProperty('points');
    fireEvent.change(profile, { target: { value: 'Feeder' } });
    expect(screen.getByRole('button', { name: 'Monitored (6)' })).toBeInTheDocument();
    fireEvent.change(profile, { target: { value: 'Plain' } });
    expect(screen.getByRole('button', { name: 'Monitored (5)' })).toBeInTheDocument();
  });
});

describe('names from this machine\'s outstation', () => {
  it('names the points by the running template only while the master reads that outstation', async () => {
    const { handlers } = deviceBackEnd();
    renderApp({ ...outstationBackEnd(), ...handlers });
    click('Outstation');
    click('Start Server');
    await settle();
    fireEvent.change(screen.getByRole('combobox', { name: 'Device template' }), { target: { value: 'feeder' } });
    await settle();
    click(/^Master/);
    fireEvent.change(screen.getByLabelText('IP Address'), { target: { value: '127.0.0.1' } });
    click('Connect');
    await settle();
    click('Device Points');
    await settle();
    // The device's own names stand before the monitored list's.
    expect(rows().map((r) => r[2])).toEqual(['Breaker_52_1', 'PulseCounter_1', 'Voltage_AB', 'Voltage_BC', '']);
    // A monitored point keeps its own name for the trend.
    expect(screen.getByRole('button', { name: 'Add Voltage to trend' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Add PulseCounter_1 to trend' })).toBeInTheDocument();

    // Another outstation's points are not named by this machine's template.
    fireEvent.click(within(screen.getByRole('complementary', { name: 'Controls' })).getByRole('button', { name: 'Disconnect' }));
    await settle();
    fireEvent.change(screen.getByLabelText('IP Address'), { target: { value: '10.0.0.9' } });
    click('Connect');
    await settle();
    expect(rows().map((r) => r[2])).toEqual(['BreakerStatus', '', 'Voltage', 'Current', '']);
  });
});

describe('events', () => {
  it('class scans and unsolicited responses fill the list newest first, with time, point, value, flags and class', async () => {
    const { handlers } = deviceBackEnd();
    const at = (s: number) => new Date(2026, 2, 7, 14, 4, s).getTime();
    handlers.event_scan = ({ class: c, tags }) =>
      c === 2
        ? [
            { point: tags.find((t) => t.name === 'Voltage')!, value: 231, flags: 0x01, time: at(1) },
            { point: tags.find((t) => t.name === 'CTR 2')!, value: 43, flags: 0x41 },
          ]
        : [];
    const { fake, messages } = await connectedTo(handlers);
    click('Device Points');
    await settle();
    click('Class 2');
    await settle();
    // The scan asks for every point the device has, not only the monitored ones.
    expect(fake.callsOf('event_scan')[0].tags.map((t: Dnp3Point) => t.name)).toEqual([
      'Voltage',
      'Current',
      'Frequency',
      'BreakerStatus',
      'Power',
      'CTR 2',
      'AO 0',
    ]);
    expect(messages()).toContain('rx Class 2 scan returned 2 events');

    act(() => fake.emit('unsolicited', [point('binary_input', 0, 0, { flags: 0x01, time: at(30) })]));
    // The events a standard integrity poll took are events too.
    act(() => fake.emit('polled_events', [point('analog_input', 0, 232, { flags: 0x01, time: at(40) })]));
    click('Events (4)');
    expect(rowsOf('Events')).toEqual([
      ['14:04:40.000', 'Voltage', '232', 'ONLINE', 'Integrity poll'],
      ['14:04:30.000', 'BreakerStatus', 'OFF', 'ONLINE', 'Unsolicited'],
      ['14:05:09.000', 'CTR 2', '43', 'ONLINE DISCONTINUITY', 'Class 2'],
      ['14:04:01.000', 'Voltage', '231', 'ONLINE', 'Class 2'],
    ]);
    expect(messages()).toContain('rx Unsolicited response with 1 points');

    const download = vi.spyOn(platform, 'download').mockImplementation(() => {});
    click('Export Events');
    const [fileName, csv] = download.mock.calls[0];
    expect(fileName).toBe('dnp3-events-2026-03-07-140509.csv');
    expect(String(csv).split('\n')[0]).toBe('time,received,point,type,index,value,flags,class');
    expect(String(csv).split('\n')).toHaveLength(6);
    expect(messages()).toContain('info Events exported to dnp3-events-2026-03-07-140509.csv (4 events)');
    click('Clear Events');
    expect(screen.getByText(/No events yet/)).toBeInTheDocument();
  });

  it('lists and counts the events of points the scan did not ask about, named by type and index', async () => {
    const { handlers } = deviceBackEnd();
    handlers.event_scan = ({ every_event }) =>
      every_event
        ? [
            { point: { name: '', group: 32, variation: 7, index: 9, scale: 1 }, value: 5 },
            { point: { name: '', group: 32, variation: 7, index: 9, scale: 1 }, value: 6 },
          ]
        : [];
    const { messages } = await connectedTo(handlers);
    click('Class 1');
    await settle();
    expect(messages()).toContain('rx Class 1 scan returned 2 events');
    click('Events (2)');
    expect(rowsOf('Events').map((r) => [r[1], r[2]])).toEqual([
      ['analog_input 9', '6'],
      ['analog_input 9', '5'],
    ]);
  });

  it('keeps the newest events within its bound, and quotes CSV fields that need it', () => {
    const event = (index: number): NewEvent => ({
      receivedAt: 0,
      time: null,
      type: 'analog_input',
      index,
      name: index === 2 ? 'Feeder "A", bus' : `AI ${index}`,
      value: index,
      flags: null,
      source: 1,
    });
    const list = withEvents(withEvents([], [event(1), event(2)], 1, 3), [event(3), event(4)], 3, 3);
    expect(list.map((e) => [e.id, e.index])).toEqual([
      [4, 4],
      [3, 3],
      [2, 2],
    ]);
    expect(eventsCsv(list).split('\n')[3]).toMatch(/^,[^,]+,"Feeder ""A"", bus",analog_input,2,2,—,Class 1$/);
  });
});

const rows = () => rowsOf('Device points');
