import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Dnp3Point, Dnp3Value } from '../../shared/bridge';
import { advance, masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { monitoredPoints } from './points';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const edit = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const controls = () => within(screen.getByRole('complementary', { name: 'Controls' }));
const statusBar = () => screen.getByRole('contentinfo');
const valueColumn = () =>
  within(screen.getByRole('table', { name: 'Master points' }))
    .getAllByRole('row')
    .slice(1)
    .map((row) => (row as HTMLTableRowElement).cells[4].textContent);
const values = (tags: Dnp3Point[], base = 10): Dnp3Value[] => tags.map((point, i) => ({ point, value: base + i }));

const refused = 'Connection failed: DNP3 connection failed: Connection refused (os error 111)';
// A failure of one exchange that leaves the link sound.
const unparsed = 'Read failed: ASDU parse error: truncated object header';

async function connected(handlers = masterBackEnd()) {
  const app = renderApp(handlers);
  click('Connect');
  await settle();
  return app;
}

describe('connect and polling', () => {
  it('connects with the form values, logs the steps and polls at once and then every interval', async () => {
    const { fake, messages } = renderApp(masterBackEnd());
    expect(valueColumn()).toEqual(['—', '—', '—', '—', '—']);
    edit('IP Address', '127.0.0.1');
    edit('Port', '20001');
    edit('Master Address', '3');
    edit('Outstation Address', '4');
    edit('Poll Interval (ms)', '250');
    click('Connect');
    await settle();

    expect(fake.callsOf('connect')).toEqual([
      {
        config: { id: '127.0.0.1', host: '127.0.0.1', port: 20001, master_address: 3, outstation_address: 4, profile: 'tavrin' },
      },
    ]);
    expect(messages()).toEqual(['info Connecting to 127.0.0.1:20001…', 'rx Connected', 'info Polling 5 points every 250ms']);
    const [first] = fake.callsOf('read_tags');
    expect(first.tags.map((t) => t.name)).toEqual(['Voltage', 'Current', 'Frequency', 'BreakerStatus', 'Power']);
    expect(first.tags.every((t) => Object.keys(t).join() === 'name,group,variation,index')).toBe(true);
    expect(valueColumn()).toEqual(['10.00', '11.00', '12.00', '13.00', '14.00']);

    await advance(749);
    expect(fake.countOf('read_tags')).toBe(3);
    await advance(1);
    expect(fake.countOf('read_tags')).toBe(4);
    expect(statusBar()).toHaveTextContent(/^Connected\d+ms4 polls$/);
  });

  it.each([
    ['0', 1000],
    ['', 1000],
    ['250', 250],
  ])('a poll interval field of %j polls every %i ms', async (text, period) => {
    const { fake, messages } = renderApp(masterBackEnd());
    edit('Poll Interval (ms)', text);
    click('Connect');
    await settle();
    expect(messages().at(-1)).toBe(`info Polling 5 points every ${period}ms`);
    await advance(period - 1);
    expect(fake.countOf('read_tags')).toBe(1);
    await advance(1);
    expect(fake.countOf('read_tags')).toBe(2);
  });

  it('sends an emptied number field as 0', async () => {
    const { fake } = renderApp(masterBackEnd());
    edit('Master Address', '');
    click('Connect');
    await settle();
    expect(fake.callsOf('connect')[0].config.master_address).toBe(0);
  });

  it('shows a failed connect once in the log and in the status bar, and offers Connect again', async () => {
    const { fake, messages } = renderApp(
      masterBackEnd({
        connect: () => {
          throw refused;
        },
      }),
    );
    click('Connect');
    await settle();
    expect(messages()).toEqual(['info Connecting to 192.168.1.100:20000…', `error ${refused}`]);
    expect(within(statusBar()).getByRole('alert')).toHaveTextContent(refused);
    expect(statusBar()).toHaveTextContent(/^Disconnected/);
    expect(fake.countOf('read_tags')).toBe(0);
    // Connect clears the error first, so the same failure is logged again.
    click('Connect');
    await settle();
    expect(messages().filter((m) => m.startsWith('error'))).toEqual([`error ${refused}`, `error ${refused}`]);
  });

  it.each(['succeeds', 'fails'])('Cancel returns to Connect at once, and a connect that then %s changes nothing', async (outcome) => {
    let finish!: () => void;
    const { fake, messages } = renderApp(
      masterBackEnd({
        connect: () =>
          new Promise((resolve, reject) => {
            finish = () => (outcome === 'succeeds' ? resolve(null) : reject(refused));
          }),
      }),
    );
    click('Connect');
    await settle();
    expect(screen.getByRole('button', { name: 'Connecting…' })).toBeDisabled();
    expect(field('Port')).toBeEnabled();
    expect(screen.getByRole('combobox', { name: 'Connection profile' })).toBeEnabled();
    click('Cancel connection');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeInTheDocument();

    finish();
    await advance(3000);
    expect(screen.getByRole('button', { name: 'Connect' })).toBeInTheDocument();
    expect(fake.countOf('read_tags')).toBe(0);
    expect(messages()).toEqual(['info Connecting to 192.168.1.100:20000…', 'info Connection cancelled']);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('locks the form and the profile choice while connected, and offers scans and device controls', async () => {
    await connected();
    for (const label of ['IP Address', 'Port', 'Master Address', 'Outstation Address', 'Poll Interval (ms)']) {
      expect(field(label)).toBeDisabled();
    }
    expect(screen.getByRole('combobox', { name: 'Connection profile' })).toBeDisabled();
    expect(controls().getByRole('heading', { name: 'Class Polling' })).toBeInTheDocument();
    expect(controls().getByRole('heading', { name: 'Device Controls' })).toBeInTheDocument();
    expect(controls().getAllByRole('button', { name: /^Class / }).map((b) => b.textContent)).toEqual([
      'Class 1',
      'Class 2',
      'Class 3',
    ]);
  });
});

describe('reads', () => {
  it('logs a read failure once while it repeats, and again after a success clears it', async () => {
    const outcomes = ['ok', 'fail', 'fail', 'ok', 'fail'];
    let n = 0;
    const { messages } = await connected(
      masterBackEnd({
        read_tags: ({ tags }) => {
          if (outcomes[n++] === 'fail') throw unparsed;
          return values(tags);
        },
      }),
    );
    await advance(2000);
    expect(within(statusBar()).getByRole('alert')).toHaveTextContent(unparsed);
    // A failed read keeps the last values and count.
    expect(valueColumn()[0]).toBe('10.00');
    expect(statusBar()).toHaveTextContent('1 polls');
    await advance(1000);
    expect(screen.queryByRole('alert')).toBeNull();
    await advance(1000);
    expect(messages().filter((m) => m.startsWith('error'))).toEqual([`error ${unparsed}`, `error ${unparsed}`]);
  });

  it('starts a read on every tick whether or not the last one has answered, and counts completed successes', async () => {
    const answers: Array<() => void> = [];
    const { fake } = await connected(
      masterBackEnd({
        read_tags: ({ tags }) =>
          new Promise((resolve) => {
            const base = answers.length;
            answers.push(() => resolve(values(tags, base)));
          }),
      }),
    );
    await advance(3000);
    expect(fake.countOf('read_tags')).toBe(4);
    expect(statusBar()).toHaveTextContent('0 polls');
    answers[2]();
    answers[0]();
    await settle();
    // Results show in the order they complete.
    expect(valueColumn()[0]).toBe('0.00');
    expect(statusBar()).toHaveTextContent('2 polls');
  });

  it('shows the round trip of the last read in whole milliseconds', async () => {
    let clock = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    await connected(
      masterBackEnd({
        read_tags: ({ tags }) => {
          clock += 37.6;
          return values(tags);
        },
      }),
    );
    expect(statusBar()).toHaveTextContent('38ms');
  });
});

describe('disconnect', () => {
  it('stops polling and logs at once, and empties the table when the back end has answered', async () => {
    let finish!: () => void;
    const { fake, messages } = await connected(
      masterBackEnd({ disconnect: () => new Promise((resolve) => (finish = () => resolve(null))) }),
    );
    await advance(1000);
    fireEvent.click(within(screen.getByRole('banner')).getByRole('button', { name: 'Disconnect' }));
    expect(messages().at(-1)).toBe('info Disconnected');
    await advance(3000);
    expect(fake.countOf('read_tags')).toBe(2);
    expect(statusBar()).toHaveTextContent('2 polls');

    finish();
    await settle();
    expect(statusBar()).toHaveTextContent(/^Disconnected$/);
    expect(valueColumn()).toEqual(['—', '—', '—', '—', '—']);
    expect(field('Port')).toBeEnabled();
    expect(controls().queryByRole('heading', { name: 'Class Polling' })).toBeNull();
    click('Connect');
    await settle();
    expect(statusBar()).toHaveTextContent('1 polls');
  });

  it('disconnects the view even when the call fails, keeps the last error, and drops a read answered late', async () => {
    let answer!: () => void;
    let n = 0;
    const { messages } = await connected(
      masterBackEnd({
        read_tags: ({ tags }) => {
          if (++n === 2) throw unparsed;
          return new Promise((resolve) => (answer = () => resolve(values(tags))));
        },
        disconnect: () => {
          throw 'Protocol error: Shutdown error: Transport endpoint is not connected (os error 107)';
        },
      }),
    );
    await advance(2000);
    expect(within(statusBar()).getByRole('alert')).toHaveTextContent(unparsed);
    fireEvent.click(controls().getByRole('button', { name: 'Disconnect' }));
    await settle();
    answer();
    await settle();
    expect(statusBar()).toHaveTextContent(/^Disconnected/);
    expect(within(statusBar()).getByRole('alert')).toHaveTextContent(unparsed);
    expect(valueColumn()[0]).toBe('—');
    expect(messages().filter((m) => m.startsWith('error'))).toEqual([`error ${unparsed}`]);
  });
});

describe('class scans and device commands', () => {
  it('logs a class scan and the count of returned events, then reads once', async () => {
    const { fake, messages } = await connected(
      masterBackEnd({ event_scan: ({ tags }) => values(tags.slice(0, 2)) }),
    );
    click('Class 2');
    await settle();
    expect(fake.callsOf('event_scan')).toEqual([{ class: 2, tags: [...monitoredPoints], every_event: true }]);
    expect(messages().slice(-2)).toEqual(['tx Class 2 event scan', 'rx Class 2 scan returned 2 events']);
    expect(fake.countOf('read_tags')).toBe(2);
  });

  it('logs a failed class scan without touching the session error or reading', async () => {
    const { fake, messages } = await connected(
      masterBackEnd({
        event_scan: () => {
          throw 'Read failed: ASDU parse error: truncated object header';
        },
      }),
    );
    click('Class 3');
    await settle();
    expect(messages().slice(-2)).toEqual([
      'tx Class 3 event scan',
      'error Class 3 scan failed: Read failed: ASDU parse error: truncated object header',
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake.countOf('read_tags')).toBe(1);
  });

  it.each([
    ['Time Sync', 'time_sync', 'Time sync (Group 50)', 'Time sync acknowledged', 'Time sync failed'],
    ['Cold Restart', 'cold_restart', 'Cold restart command', 'Cold restart acknowledged', 'cold restart failed'],
    ['Warm Restart', 'warm_restart', 'Warm restart command', 'Warm restart acknowledged', 'warm restart failed'],
    ['Freeze Counters', 'freeze_counters', 'Counter freeze command', 'Freeze acknowledged', 'Freeze failed'],
  ] as const)('%s logs its command, then the acknowledgement or the failure', async (label, command, sent, ack, failed) => {
    const { fake, messages } = await connected();
    // A restart is confirmed first, in a dialog whose confirming button names it.
    const send = async () => {
      click(label);
      const confirm = screen.queryByRole('alertdialog');
      if (confirm) fireEvent.click(within(confirm).getByRole('button', { name: label }));
      await settle();
    };
    await send();
    expect(messages().slice(-2)).toEqual([`tx ${sent}`, `rx ${ack}`]);
    fake.handlers[command] = () => {
      throw 'Read failed: Expected RESPONSE, got CONFIRM';
    };
    await send();
    expect(messages().slice(-2)).toEqual([`tx ${sent}`, `error ${failed}: Read failed: Expected RESPONSE, got CONFIRM`]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake.countOf(command)).toBe(2);
  });

  it.each([
    ['Cold Restart', 'cold_restart', 'Cold restart acknowledged'],
    ['Warm Restart', 'warm_restart', 'Warm restart acknowledged'],
  ] as const)('%s names the delay the outstation reported', async (label, command, ack) => {
    const { fake, messages } = await connected();
    fake.handlers[command] = () => ({ delay_ms: 1500 });
    click(label);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: label }));
    await settle();
    expect(messages().at(-1)).toBe(`rx ${ack}; the outstation takes its next request in 1500 ms`);
  });
});
