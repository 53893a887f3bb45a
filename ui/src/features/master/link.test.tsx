import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { linkFailure, retryDelayMs } from './link';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const statusBar = () => screen.getByRole('contentinfo');
const header = () => within(screen.getByRole('banner'));
const lostBox = () => screen.queryByRole('status', { name: 'Connection lost' });
const valueCells = () =>
  within(screen.getByRole('table', { name: 'Master points' }))
    .getAllByRole('row')
    .slice(1)
    .map((row) => (row as HTMLTableRowElement).cells[4].textContent);

describe('which failures lose the link', () => {
  it.each([
    ['Read failed: Read frame header failed: early eof', 'broken'],
    ['Read failed: Read frame body failed: Connection reset by peer', 'broken'],
    ['Read failed: Send ASDU failed: Broken pipe', 'broken'],
    ['Connection failed: Send link reset failed: Bad file descriptor', 'broken'],
    ['Not connected', 'broken'],
    ['Timeout: DNP3 read timeout (5s)', 'timeout'],
    ['Timeout: DNP3 direct operate timeout (5s)', 'timeout'],
    ['Read failed: ASDU parse error: truncated object header', null],
    ['Read failed: Expected RESPONSE, got CONFIRM', null],
    ['Read failed: Invalid DNP3 start bytes', null],
    ["invalid args `value`: expected a number", null],
  ])('%j: %s', (text, kind) => {
    expect(linkFailure(text)).toBe(kind);
  });

  it('waits 1 s, doubling each attempt, at most 30 s', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });
});

const eof = 'Read failed: Read frame header failed: early eof';
const refused = 'Connection failed: DNP3 connection failed: Connection refused (os error 111)';
const timedOut = 'Timeout: DNP3 read timeout (5s)';

/** A back end whose reads and connects fail while `down` says so. */
function flakyBackEnd(readFailure = eof) {
  const state = { down: false };
  const handlers = masterBackEnd({
    connect: () => {
      if (state.down) throw refused;
      return null;
    },
    read_tags: ({ tags }) => {
      if (state.down) throw readFailure;
      return tags.map((point, i) => ({ point, value: 10 + i }));
    },
  });
  return { state, handlers };
}

describe('a watched link', () => {
  it('an I/O failure moves to "Connection lost", marks the values stale and reconnects by itself with a growing pause', async () => {
    const { state, handlers } = flakyBackEnd();
    const { fake, messages } = renderApp(handlers);
    click('Connect');
    await settle();
    expect(valueCells()[0]).toBe('10.00');

    state.down = true;
    await advance(1000);
    expect(statusBar()).toHaveTextContent(/^Connection lostReconnecting in 1 s/);
    expect(header().getByRole('status')).toHaveTextContent('Connection lost');
    expect(lostBox()).toHaveTextContent('Reconnecting in 1 s');
    expect(valueCells()).toEqual(['10.00stale', '11.00stale', '12.00stale', '13.00stale', '14.00stale']);
    expect(fake.countOf('disconnect')).toBe(1);
    expect(messages()).toContain('error Connection lost');
    expect(screen.getByLabelText('Port')).toBeDisabled();
    expect(screen.queryByRole('button', { name: 'Class 1' })).toBeNull();

    // Attempts come after 1, 2, 4, 8, 16, 30 and 30 s, the countdown shown meanwhile.
    const attemptsAfter: number[] = [];
    let waited = 0;
    while (fake.countOf('connect') < 8) {
      await advance(1000);
      waited += 1000;
      if (fake.countOf('connect') > attemptsAfter.length + 1) {
        attemptsAfter.push(waited);
        waited = 0;
      }
    }
    expect(attemptsAfter).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(lostBox()).toHaveTextContent('Reconnecting in 30 s');
    await advance(10000);
    expect(statusBar()).toHaveTextContent('Reconnecting in 20 s');
    // The refused connects were logged once, not on every attempt.
    expect(messages().filter((m) => m === `error ${refused}`)).toHaveLength(1);

    state.down = false;
    await advance(20000);
    expect(statusBar()).toHaveTextContent(/^Connected/);
    expect(lostBox()).toBeNull();
    expect(header().queryByRole('status')).toBeNull();
    expect(valueCells()[0]).toBe('10.00');
    expect(messages()).toContain('rx Reconnected');
    expect(fake.callsOf('connect').every((c) => c.config.port === 20000 && c.config.profile === 'tavrin')).toBe(true);
    // Polling goes on at the interval the link was made with.
    const reads = fake.countOf('read_tags');
    await advance(1000);
    expect(fake.countOf('read_tags')).toBe(reads + 1);
  });

  it.each([
    ['two time-outs and then an answer', [timedOut, timedOut, null, timedOut, timedOut], false],
    ['three time-outs in a row', [timedOut, timedOut, timedOut], true],
    ['failures of the exchange alone', ['Read failed: ASDU parse error', 'Read failed: ASDU parse error', 'Read failed: ASDU parse error', 'Read failed: ASDU parse error'], false],
  ])('%s', async (_case, outcomes, lost) => {
    let n = 0;
    renderApp(
      masterBackEnd({
        read_tags: ({ tags }) => {
          const failure = outcomes[n++];
          if (failure) throw failure;
          return tags.map((point) => ({ point, value: 1 }));
        },
      }),
    );
    click('Connect');
    await settle();
    await advance(1000 * (outcomes.length - 1));
    expect(lostBox() !== null).toBe(lost);
    expect(statusBar()).toHaveTextContent(lost ? /^Connection lost/ : /^Connected/);
  });

  it('a failed device command on a broken link loses it as a read does', async () => {
    const { fake } = renderApp(
      masterBackEnd({
        time_sync: () => {
          throw 'Read failed: Send ASDU failed: Broken pipe (os error 32)';
        },
      }),
    );
    click('Connect');
    await settle();
    click('Time Sync');
    await settle();
    expect(lostBox()).not.toBeNull();
    expect(fake.countOf('disconnect')).toBe(1);
  });

  it('Cancel stops reconnecting and leaves the session disconnected; a late success is closed again', async () => {
    const { state, handlers } = flakyBackEnd();
    let finish: (() => void) | null = null;
    const { fake, messages } = renderApp(handlers);
    click('Connect');
    await settle();
    state.down = true;
    await advance(1000);
    fake.handlers.connect = () => new Promise((resolve) => (finish = () => resolve(null)));
    await advance(1000);
    expect(lostBox()).toHaveTextContent('Reconnecting…');

    fireEvent.click(within(lostBox()!).getByRole('button', { name: 'Cancel' }));
    expect(statusBar()).toHaveTextContent(/^Disconnected/);
    expect(valueCells()[0]).toBe('—');
    expect(messages().at(-1)).toBe('info Reconnect cancelled');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeInTheDocument();

    finish!();
    await settle();
    expect(fake.countOf('disconnect')).toBe(2);
    await advance(60000);
    expect(fake.countOf('connect')).toBe(2);
    expect(statusBar()).toHaveTextContent(/^Disconnected/);
  });

  it('Disconnect in the header also ends the reconnecting', async () => {
    const { state, handlers } = flakyBackEnd();
    const { fake } = renderApp(handlers);
    click('Connect');
    await settle();
    state.down = true;
    await advance(1000);
    fireEvent.click(header().getByRole('button', { name: 'Disconnect' }));
    await settle();
    await advance(60000);
    expect(fake.countOf('connect')).toBe(1);
    expect(statusBar()).toHaveTextContent(/^Disconnected/);
  });

  it('a failure answered after the user disconnected does not lose the link', async () => {
    let release: (() => void) | null = null;
    const { fake } = renderApp(
      masterBackEnd({
        event_scan: () =>
          new Promise((_resolve, reject) => {
            release = () => reject(eof);
          }),
        disconnect: () => new Promise(() => {}),
      }),
    );
    click('Connect');
    await settle();
    click('Class 1');
    await settle();
    fireEvent.click(header().getByRole('button', { name: 'Disconnect' }));
    release!();
    await settle();
    expect(lostBox()).toBeNull();
    await advance(5000);
    expect(fake.countOf('connect')).toBe(1);
  });

  it('a link that breaks at its first request each time waits longer each time, and offers the other profile the hint names', async () => {
    const closed =
      "The outstation at 127.0.0.1:20000 closed the connection. Likely cause: it could not read the master's frames (an outstation of another framing closes the connection on a bad check) or it was stopped; check the outstation's log, then connect again.";
    const { fake } = renderApp(
      masterBackEnd({
        read_tags: () => {
          throw eof;
        },
        master_diagnose: () => ({ hint: closed }),
      }),
    );
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'ieee1815' } });
    click('Connect');
    await settle();
    expect(lostBox()).toHaveTextContent('Reconnecting in 1 s');
    await advance(1000);
    // Connected again, broken again at once: the next pause is longer.
    expect(lostBox()).toHaveTextContent('Reconnecting in 2 s');

    const note = screen.getByRole('note', { name: 'Protocol hint' });
    expect(note).toHaveTextContent('The outstation may speak DNP3 Tavrin.');
    fake.handlers.read_tags = ({ tags }) => tags.map((point) => ({ point, value: 1 }));
    fireEvent.click(within(note).getByRole('button', { name: 'Switch to DNP3 Tavrin and connect' }));
    await settle();
    expect(statusBar()).toHaveTextContent(/^Connected/);
    expect(fake.callsOf('connect').map((c) => c.config.profile)).toEqual(['ieee1815', 'ieee1815', 'tavrin']);
    await advance(60000);
    expect(fake.countOf('connect')).toBe(3);
  });
});
