import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { monitoredPoints } from './points';
import { analogProblem, dialectNote, type WriteType } from './write';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const [voltage, , , breaker, power] = monitoredPoints;
const row = (name: string) => within(screen.getByRole('table', { name: 'Master points' })).getByRole('row', { name: new RegExp(`^${name}`) });

async function connectedIn(profile: 'tavrin' | 'ieee1815') {
  const app = renderApp(masterBackEnd());
  fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: profile } });
  click('Connect');
  await settle();
  return app;
}

describe('controls of the standard protocol', () => {
  it('operates a binary point with the chosen control, directly or select before operate, and logs it', async () => {
    const { fake, messages } = await connectedIn('ieee1815');
    fireEvent.click(row('BreakerStatus'));
    const dialog = within(screen.getByRole('dialog', { name: 'Operate binary output' }));
    expect(dialog.getByRole('combobox', { name: 'Control' })).toHaveValue('latch_on');
    expect(
      within(dialog.getByRole('combobox', { name: 'Control' }))
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['Latch On', 'Latch Off', 'Pulse On', 'Pulse Off', 'Close', 'Trip']);
    fireEvent.change(dialog.getByRole('combobox', { name: 'Control' }), { target: { value: 'trip' } });
    fireEvent.click(dialog.getByRole('checkbox', { name: 'Select before operate' }));
    fireEvent.click(dialog.getByRole('button', { name: 'Operate' }));
    await settle();

    expect(fake.callsOf('write_tag')).toEqual([{ tag: breaker, value: { point: breaker, value: 0 }, control: 'trip', select: true }]);
    expect(messages()).toEqual(
      expect.arrayContaining(['tx Operate Trip on BreakerStatus (select before operate)', 'rx Operate confirmed for BreakerStatus']),
    );
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('sends an analog output in the chosen variation, and refuses a value the variation cannot hold', async () => {
    const { fake, messages } = await connectedIn('ieee1815');
    fireEvent.click(row('Power'));
    const dialog = within(screen.getByRole('dialog', { name: 'Write analog output' }));
    const value = dialog.getByRole('textbox', { name: 'Value' });
    expect(value).toHaveValue('14.00');
    fireEvent.change(dialog.getByRole('combobox', { name: 'Variation' }), { target: { value: '2' } });
    fireEvent.change(value, { target: { value: '40000' } });
    expect(dialog.getByText('Out of range for a 16-bit integer (-32768 to 32767)')).toBeInTheDocument();
    expect(value).toHaveAttribute('aria-invalid', 'true');
    expect(dialog.getByRole('button', { name: 'Write' })).toBeDisabled();
    fireEvent.change(value, { target: { value: '12.6' } });
    expect(dialog.getByText('Sent rounded to 13')).toBeInTheDocument();
    fireEvent.click(dialog.getByRole('button', { name: 'Write' }));
    await settle();

    expect(fake.callsOf('write_analog')).toEqual([{ index: power.index, value: 12.6, variation: 2, select: false }]);
    expect(messages()).toContain('tx Write 12.6 to Power as 16-bit integer');
  });

  it('logs a refused operate with the back end\'s text, and the session goes on', async () => {
    const app = renderApp(
      masterBackEnd({
        write_tag: () => {
          throw 'DNP3 direct operate failed: NOT_SUPPORTED (4)';
        },
      }),
    );
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'ieee1815' } });
    click('Connect');
    await settle();
    fireEvent.click(row('BreakerStatus'));
    click('Operate');
    await settle();
    expect(app.messages()).toContain('error Operate failed: DNP3 direct operate failed: NOT_SUPPORTED (4)');
    expect(screen.getByRole('contentinfo')).toHaveTextContent(/^Connected/);
  });
});

/** The app connected in the standard profile, its device points shown. */
async function showDevicePoints(handlers: Parameters<typeof renderApp>[0]) {
  const app = renderApp(handlers);
  fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'ieee1815' } });
  click('Connect');
  await settle();
  click('Device Points');
  await settle();
  return app;
}

describe('commands from the device table', () => {
  it('opens the commands of outputs only, and sends them to the output\'s index', async () => {
    const handlers = masterBackEnd({
      read_all: () => [
        { type: 'binary_input', index: 4, group: 1, variation: 2, value: 1, flags: 0x81, time: null },
        { type: 'binary_output', index: 7, group: 10, variation: 2, value: 0, flags: 0x01, time: null },
        { type: 'analog_output', index: 2, group: 40, variation: 3, value: 1.5, flags: 0x01, time: null },
      ],
    });
    const app = await showDevicePoints(handlers);
    const device = (name: RegExp) => within(screen.getByRole('table', { name: 'Device points' })).getByRole('row', { name });

    fireEvent.click(device(/^BI 4/));
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(device(/^BO 7/));
    const binary = within(screen.getByRole('dialog', { name: 'Operate binary output' }));
    fireEvent.change(binary.getByRole('combobox', { name: 'Control' }), { target: { value: 'pulse_on' } });
    fireEvent.click(binary.getByRole('button', { name: 'Operate' }));
    await settle();
    const bo = { name: 'BO 7', group: 10, variation: 2, index: 7 };
    expect(app.fake.callsOf('write_tag')).toEqual([{ tag: bo, value: { point: bo, value: 1 }, control: 'pulse_on', select: false }]);

    fireEvent.click(device(/^AO 2/));
    const analog = within(screen.getByRole('dialog', { name: 'Write analog output' }));
    expect(analog.getByRole('textbox', { name: 'Value' })).toHaveValue('1.5');
    fireEvent.change(analog.getByRole('combobox', { name: 'Variation' }), { target: { value: '4' } });
    fireEvent.change(analog.getByRole('textbox', { name: 'Value' }), { target: { value: '2.25' } });
    fireEvent.click(analog.getByRole('checkbox', { name: 'Select before operate' }));
    fireEvent.click(analog.getByRole('button', { name: 'Write' }));
    await settle();
    expect(app.fake.callsOf('write_analog')).toEqual([{ index: 2, value: 2.25, variation: 4, select: true }]);
    expect(app.messages()).toContain('tx Write 2.25 to AO 2 as 64-bit float (select before operate)');
  });

  it('gives a monitored counter no command: an analog output would reach another point of that index', async () => {
    const handlers = masterBackEnd({
      read_all: () => [{ type: 'counter', index: 2, group: 20, variation: 1, value: 42, flags: 0x01, time: null }],
    });
    await showDevicePoints(handlers);
    click('Monitor CTR 2');
    click('Monitored (6)');
    await settle();
    fireEvent.click(row('CTR 2'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('a pulse\'s times', () => {
  it('are asked for pulses only, checked as typed, and sent with the log naming them', async () => {
    const handlers = masterBackEnd({
      read_all: () => [{ type: 'binary_output', index: 7, group: 10, variation: 2, value: 0, flags: 0x01, time: null }],
    });
    const app = await showDevicePoints(handlers);
    fireEvent.click(within(screen.getByRole('table', { name: 'Device points' })).getByRole('row', { name: /^BO 7/ }));
    const dialog = within(screen.getByRole('dialog', { name: 'Operate binary output' }));
    // A latch has no times.
    expect(dialog.queryByRole('spinbutton', { name: 'On time (ms)' })).toBeNull();
    fireEvent.change(dialog.getByRole('combobox', { name: 'Control' }), { target: { value: 'trip' } });
    const on = dialog.getByRole('spinbutton', { name: 'On time (ms)' });
    expect(on).toHaveValue(1000);
    expect(dialog.getByRole('spinbutton', { name: 'Off time (ms)' })).toHaveValue(0);
    fireEvent.change(on, { target: { value: '4294967296' } });
    expect(on).toHaveAccessibleDescription('Enter a time from 0 to 4294967295 ms');
    expect(dialog.getByRole('button', { name: 'Operate' })).toBeDisabled();
    fireEvent.change(on, { target: { value: '250' } });
    fireEvent.change(dialog.getByRole('spinbutton', { name: 'Off time (ms)' }), { target: { value: '750' } });
    fireEvent.click(dialog.getByRole('button', { name: 'Operate' }));
    await settle();
    const bo = { name: 'BO 7', group: 10, variation: 2, index: 7 };
    expect(app.fake.callsOf('write_tag')).toEqual([
      { tag: bo, value: { point: bo, value: 0 }, control: 'trip', select: false, on_time_ms: 250, off_time_ms: 750 },
    ]);
    expect(app.messages()).toContain('tx Operate Trip on BO 7 (250 ms on, 750 ms off)');
  });
});

describe('the dialect\'s write dialog', () => {
  it.each<[string, WriteType, string | null]>([
    ['Voltage', 'float32', null],
    ['Voltage', 'int16', 'Sent as a 32-bit float: the dialect has no Int16 analog output.'],
    ['Voltage', 'float64', 'Sent as a 32-bit float: the dialect has no Float64 analog output.'],
    ['Voltage', 'bool', null],
    ['Voltage', 'string', 'Text is not a number: it goes as no value, which the outstation refuses.'],
    ['BreakerStatus', 'uint32', 'Sent as a binary command: on unless the value is 0.'],
  ])('%s as %s says %j', (name, type, note) => {
    expect(dialectNote(name === 'Voltage' ? voltage : breaker, type)).toBe(note);
  });

  it('keeps its types and says what a type does not send as it is, before sending', async () => {
    const { fake } = await connectedIn('tavrin');
    fireEvent.click(row('Voltage'));
    const dialog = within(screen.getByRole('dialog', { name: 'Write value' }));
    expect(dialog.getByRole('note')).toHaveTextContent('Sent as a 32-bit float: the dialect has no Int16 analog output.');
    fireEvent.change(dialog.getByRole('combobox', { name: 'Type' }), { target: { value: 'float32' } });
    expect(dialog.queryByRole('note')).toBeNull();
    fireEvent.click(dialog.getByRole('button', { name: 'Write' }));
    await settle();
    expect(fake.callsOf('write_analog')).toEqual([{ index: 0, value: 10 }]);
  });
});

describe('analog values by variation', () => {
  it.each([
    [5, 1, null],
    [2147483648, 1, 'Out of range for a 32-bit integer (-2147483648 to 2147483647)'],
    [-32768, 2, null],
    [1e39, 3, 'Out of range for a 32-bit float'],
    [1e39, 4, null],
    [null, 4, 'Enter a number'],
  ] as const)('%s in variation %s: %j', (value, variation, text) => {
    expect(analogProblem(value, variation)?.text ?? null).toBe(text);
  });
});
