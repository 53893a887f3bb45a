import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { masterBackEnd, outstationBackEnd, renderApp, settle } from '../../test/renderApp';

beforeEach(() => {
  window.innerWidth = 1280;
});

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const edit = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });

const port = 'Enter a port from 1 to 65535';
const address = 'Enter an address from 0 to 65519';
const count = 'Enter a count from 0 to 65535';
const interval = 'Enter an interval from 0 to 2147483647 ms';
const whole = 'Enter a whole number';

describe('master form: every number is checked as it is typed, and nothing invalid is sent', () => {
  it.each([
    ['Port', '0', port],
    ['Port', '', port],
    ['Port', '65536', port],
    ['Port', '80.5', whole],
    ['Master Address', '65520', address],
    ['Master Address', '-1', address],
    ['Outstation Address', '70000', address],
    ['Outstation Address', '1.5', whole],
    ['Poll Interval (ms)', '-20', interval],
    ['Poll Interval (ms)', '2147483648', interval],
  ])('%s %j: "%s"', async (label, text, problem) => {
    const { fake } = renderApp(masterBackEnd());
    edit(label, text);
    expect(field(label)).toBeInvalid();
    expect(field(label)).toHaveAccessibleDescription(problem);
    expect(screen.getByRole('button', { name: 'Save Profile' })).toBeDisabled();

    click('Connect');
    await settle();
    expect(fake.countOf('connect')).toBe(0);
    expect(field(label)).toHaveFocus();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['Port', '1'],
    ['Port', '65535'],
    ['Master Address', '0'],
    ['Outstation Address', '65519'],
    ['Poll Interval (ms)', '0'],
    ['Master Address', ''],
  ])('%s %j is accepted', async (label, text) => {
    const { fake } = renderApp(masterBackEnd());
    edit(label, text);
    expect(field(label)).toBeValid();
    expect(field(label)).not.toHaveAccessibleDescription();
    click('Connect');
    await settle();
    expect(fake.countOf('connect')).toBe(1);
  });

  it('shows text the input cannot read as a number as such, and clears the problem once the value is right', async () => {
    const { fake } = renderApp(masterBackEnd());
    const input = field('Port');
    // What the browser reports for "12e" or "--": an empty value with bad input.
    Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: true } });
    fireEvent.change(input, { target: { value: '' } });
    expect(input).toHaveAccessibleDescription(whole);
    Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: false } });
    edit('Port', '20001');
    expect(input).toBeValid();
    click('Connect');
    await settle();
    expect(fake.callsOf('connect')[0].config.port).toBe(20001);
  });

  it('checks a loaded profile too: a stored port of 0 cannot be sent', async () => {
    localStorage.setItem(
      'dnp3-tavrin-conn-profiles',
      JSON.stringify([{ name: 'Old', host: '10.0.0.1', port: 0, masterAddress: 1, outstationAddress: 10 }]),
    );
    const { fake } = renderApp(masterBackEnd());
    fireEvent.change(screen.getByRole('combobox', { name: 'Connection profile' }), { target: { value: 'Old' } });
    expect(field('Port')).toHaveAccessibleDescription(port);
    click('Connect');
    await settle();
    expect(fake.countOf('connect')).toBe(0);
  });
});

describe('outstation settings: every number is checked as it is typed, and nothing invalid is sent', () => {
  it.each([
    ['TCP Port', '0', port],
    ['TCP Port', '70000', port],
    ['Master Addr', '65535', address],
    ['Outstation Addr', '-3', address],
    ['Analog Points', '65536', count],
    ['Binary Points', '2.5', whole],
    ['Counters', '-1', count],
  ])('%s %j: "%s"', async (label, text, problem) => {
    const { fake } = renderApp(outstationBackEnd());
    click('Outstation');
    edit(label, text);
    expect(field(label)).toBeInvalid();
    expect(field(label)).toHaveAccessibleDescription(problem);
    click('Start Server');
    await settle();
    expect(fake.countOf('outstation_start')).toBe(0);
    expect(field(label)).toHaveFocus();
  });

  it('accepts the largest counts and sends them', async () => {
    const { fake } = renderApp(outstationBackEnd());
    click('Outstation');
    for (const label of ['Analog Points', 'Binary Points', 'Counters']) edit(label, '65535');
    edit('Master Addr', '65519');
    click('Start Server');
    await settle();
    expect(fake.callsOf('outstation_start')[0].config).toMatchObject({
      analog_count: 65535,
      binary_count: 65535,
      counter_count: 65535,
      master_address: 65519,
    });
  });
});

describe('protocol choice', () => {
  const protocol = () => screen.getByRole('combobox', { name: 'Protocol' }) as HTMLSelectElement;

  it('offers the two profiles, DNP3 Tavrin first, and the master connects with the chosen one', async () => {
    const { fake } = renderApp(masterBackEnd());
    expect(within(protocol()).getAllByRole('option').map((o) => o.textContent)).toEqual(['DNP3 Tavrin', 'IEEE 1815']);
    expect(protocol().value).toBe('tavrin');
    fireEvent.change(protocol(), { target: { value: 'ieee1815' } });
    click('Connect');
    await settle();
    expect(fake.callsOf('connect')[0].config.profile).toBe('ieee1815');
    expect(protocol()).toBeDisabled();
  });

  it('the outstation starts with the chosen one and locks it while it runs', async () => {
    const { fake } = renderApp(outstationBackEnd());
    click('Outstation');
    fireEvent.change(protocol(), { target: { value: 'ieee1815' } });
    click('Start Server');
    await settle();
    expect(fake.callsOf('outstation_start')[0].config.profile).toBe('ieee1815');
    expect(protocol()).toBeDisabled();
  });
});

// Hints as the back end words them.
const standardOctets =
  'The outstation at 127.0.0.1:20000 sends frames with standard IEEE 1815 check octets: it is a standard DNP3 device, and DNP3 Tavrin speaks its own framing. Connect to an outstation of this system\'s dialect.';
const badCheck =
  'A frame from the outstation failed the check octets (bad header check). Likely cause: the peer at 127.0.0.1:20000 speaks another framing, such as a standard IEEE 1815 device; DNP3 Tavrin only talks to peers of its own dialect. If the peer is of this system, something between the two ends alters the stream.';
const noLinkReset =
  'The outstation at 127.0.0.1:20000 accepted the TCP connection but did not answer the link reset within 5 s. Likely cause: the addresses do not match; check that the outstation address (10) and the master address (1) are those set on the outstation. An outstation busy with another master, or a standard IEEE 1815 device, does not answer either.';
const closed =
  "The outstation at 127.0.0.1:20000 closed the connection instead of answering the link reset. Likely cause: it could not read the master's frames (an outstation of another framing closes the connection on a bad check) or it was stopped; check the outstation's log, then connect again.";

const addresses = 'A frame from outstation 11 to master 1 was ignored: this master is 1 and expects outstation 10. Set the outstation address to 11 in the connection settings.';

describe('a failed connect whose diagnosis names the other framing offers the other profile', () => {
  it.each([
    ['standard check octets', standardOctets, 'tavrin', 'IEEE 1815'],
    ['a bad check from a peer of another framing', badCheck, 'tavrin', 'IEEE 1815'],
    ['a bad check while speaking IEEE 1815', badCheck, 'ieee1815', 'DNP3 Tavrin'],
    ['no answer to the link reset, which a standard device gives', noLinkReset, 'tavrin', 'IEEE 1815'],
    ['no answer to the link reset while speaking IEEE 1815', noLinkReset, 'ieee1815', null],
    ['a connection closed as an outstation of another framing does', closed, 'tavrin', 'IEEE 1815'],
    ['the same while speaking IEEE 1815', closed, 'ieee1815', 'DNP3 Tavrin'],
    ['frames from other addresses', addresses, 'tavrin', null],
  ])('%s', async (_case, hint, current, offered) => {
    let fail = true;
    const { fake } = renderApp(
      masterBackEnd({
        connect: () => {
          if (fail) throw 'Read failed: Frame check failed';
          return null;
        },
        master_diagnose: () => ({ hint }),
      }),
    );
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: current } });
    click('Connect');
    await settle();
    if (offered === null) {
      expect(screen.queryByRole('note', { name: 'Protocol hint' })).toBeNull();
      return;
    }
    const note = screen.getByRole('note', { name: 'Protocol hint' });
    expect(note).toHaveTextContent(`The outstation may speak ${offered}.`);
    fail = false;
    fireEvent.click(within(note).getByRole('button', { name: `Switch to ${offered} and connect` }));
    await settle();
    const sent = fake.callsOf('connect').map((c) => c.config.profile);
    expect(sent).toEqual([current, current === 'tavrin' ? 'ieee1815' : 'tavrin']);
    expect(screen.getByRole('combobox', { name: 'Protocol' })).toHaveValue(sent[1]);
    expect(screen.queryByRole('note', { name: 'Protocol hint' })).toBeNull();
    expect(screen.getByRole('contentinfo')).toHaveTextContent(/^Connected/);
  });

  it('the offer goes when the user changes the protocol themselves', async () => {
    renderApp(
      masterBackEnd({
        connect: () => {
          throw 'Read failed: Frame check failed';
        },
        master_diagnose: () => ({ hint: standardOctets }),
      }),
    );
    click('Connect');
    await settle();
    expect(screen.getByRole('note', { name: 'Protocol hint' })).toBeInTheDocument();
    act(() => {
      fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'ieee1815' } });
    });
    expect(screen.queryByRole('note', { name: 'Protocol hint' })).toBeNull();
  });
});

describe('restarts ask first', () => {
  it.each([
    ['Cold Restart', 'cold_restart', 'Cold restart the outstation?'],
    ['Warm Restart', 'warm_restart', 'Warm restart the outstation?'],
  ] as const)('%s: Cancel and Esc send nothing, the named button sends it', async (label, command, title) => {
    const { fake } = renderApp(masterBackEnd());
    click('Connect');
    await settle();

    click(label);
    const dialog = screen.getByRole('alertdialog', { name: title });
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    click(label);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await settle();
    expect(fake.countOf(command)).toBe(0);

    click(label);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: label }));
    await settle();
    expect(fake.countOf(command)).toBe(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
