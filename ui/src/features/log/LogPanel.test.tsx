import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LogStore, type LogDirection } from '../../shared/log';
import { platform } from '../../shared/platform';
import { LogPanel } from './LogPanel';
import { isoLocal } from '../../shared/format/time';
import { csvFileName, csvText } from './logText';

const at = (h: number, m: number, s: number, ms = 0) => new Date(2025, 2, 7, h, m, s, ms).getTime();

function storeWith(entries: [LogDirection, string][], time = at(14, 5, 9, 42)) {
  const store = new LogStore(() => time);
  for (const [direction, message] of entries) store.append(direction, message);
  return store;
}

// Read through the list's children: role queries over hundreds of lines are slow in jsdom.
const shownMessages = () =>
  [...(screen.queryByRole('list', { name: 'Log entries' })?.children ?? [])].map(
    (li) => li.querySelector('.log-message')?.textContent,
  );

const flush = () => act(async () => {});

let clipboard: ReturnType<typeof vi.spyOn>;
let download: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  clipboard = vi.spyOn(platform, 'writeClipboard').mockResolvedValue(undefined);
  download = vi.spyOn(platform, 'download').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('log panel lines', () => {
  it('shows the placeholder and no actions while the log is empty', () => {
    render(<LogPanel store={new LogStore()} />);
    expect(screen.getByText('Communication log will appear here')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Export' })).toBeNull();
  });

  it('shows each line with its time and direction label, and follows appends', () => {
    const store = storeWith([
      ['tx', 'Class 1 event scan'],
      ['rx', 'Connected'],
      ['info', 'Outstation stopped'],
      ['error', 'Timeout: DNP3 connection timeout (5s)'],
    ]);
    render(<LogPanel store={store} />);
    const lines = screen.getAllByRole('listitem');
    expect(lines.map((l) => l.textContent)).toEqual([
      '14:05:09TXClass 1 event scan',
      '14:05:09RXConnected',
      '14:05:09──Outstation stopped',
      '14:05:09✗Timeout: DNP3 connection timeout (5s)',
    ]);
    expect(lines[0]).toHaveAttribute('title', 'Click to copy');
    // Each line carries its whole ISO 8601 stamp, date and offset included.
    const stamp = lines[0].querySelector('time')!;
    expect(stamp).toHaveAttribute('datetime', isoLocal(at(14, 5, 9, 42)));
    expect(stamp).toHaveAttribute('data-date', '2025-03-07T');
    act(() => store.append('rx', 'Master disconnected'));
    expect(shownMessages().at(-1)).toBe('Master disconnected');
  });

  it('shows the last 500 of 501 entries under a plural notice, and copies and exports all 501', () => {
    const store = storeWith(Array.from({ length: 501 }, (_, i) => ['tx', `line ${i + 1}`] as [LogDirection, string]));
    render(<LogPanel store={store} />);
    expect(screen.getByText('1 older entries hidden')).toBeInTheDocument();
    const messages = shownMessages();
    expect(messages).toHaveLength(500);
    expect(messages[0]).toBe('line 2');
    expect(messages[499]).toBe('line 501');

    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }));
    expect((clipboard.mock.calls[0][0] as string).split('\n')).toHaveLength(501);

    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect((download.mock.calls[0][1] as string).split('\n')).toHaveLength(502);
  }, 20_000); // jsdom is slow with 500 rendered lines

  it.each([
    ['All', ['t', 'r', 'i', 'e']],
    ['TX', ['t']],
    ['RX', ['r']],
    ['Info', ['i']],
  ])('filter %s shows %j and never errors outside All', (filter, expected) => {
    render(<LogPanel store={storeWith([['tx', 't'], ['rx', 'r'], ['info', 'i'], ['error', 'e']])} />);
    fireEvent.click(screen.getByRole('button', { name: filter }));
    expect(screen.getByRole('button', { name: filter })).toHaveAttribute('aria-pressed', 'true');
    expect(shownMessages()).toEqual(expected);
  });

  it('says "No matching entries" under a filter with no match, and still offers Clear and Export', () => {
    render(<LogPanel store={storeWith([['rx', 'r'], ['error', 'e']])} />);
    fireEvent.click(screen.getByRole('button', { name: 'TX' }));
    expect(screen.getByText('No matching entries')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Clear' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Export' })).toBeInTheDocument();
  });

  it('searches the messages in any case, within the direction filter, and copies and exports only the matches', () => {
    render(
      <LogPanel
        store={storeWith([
          ['tx', 'Read request'],
          ['rx', 'Read 5 values'],
          ['info', 'Connected to 127.0.0.1'],
          ['error', 'Read failed: timeout'],
        ])}
      />,
    );
    const search = screen.getByRole('searchbox', { name: 'Search log' });
    fireEvent.change(search, { target: { value: 'READ' } });
    expect(shownMessages()).toEqual(['Read request', 'Read 5 values', 'Read failed: timeout']);
    fireEvent.click(screen.getByRole('button', { name: 'RX' }));
    expect(shownMessages()).toEqual(['Read 5 values']);
    fireEvent.click(screen.getByRole('button', { name: 'All' }));
    fireEvent.change(search, { target: { value: 'timeout' } });
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect((download.mock.calls[0][1] as string).split('\n').slice(1)).toEqual([
      expect.stringMatching(/"Read failed: timeout"$/),
    ]);
    fireEvent.change(search, { target: { value: 'nothing like it' } });
    expect(screen.getByText('No matching entries')).toBeInTheDocument();
  });

  it('closes the export menu on Esc and gives the keyboard back to Export', () => {
    render(<LogPanel store={storeWith([['info', 'x']])} />);
    const exportButton = screen.getByRole('button', { name: 'Export' });
    fireEvent.click(exportButton);
    fireEvent.keyDown(screen.getByRole('menuitem', { name: 'Export to CSV' }), { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(exportButton).toHaveFocus();
  });

  it('Clear empties every direction whatever the filter', () => {
    const store = storeWith([['tx', 't'], ['error', 'e']]);
    render(<LogPanel store={store} />);
    fireEvent.click(screen.getByRole('button', { name: 'TX' }));
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(store.entries()).toHaveLength(0);
    expect(screen.getByText('Communication log will appear here')).toBeInTheDocument();
  });
});

describe('log panel copy and export', () => {
  it('copies one line and marks it "Copied" for 800 ms', async () => {
    render(<LogPanel store={storeWith([['tx', 'Time sync (Group 50)'], ['rx', 'Time sync acknowledged']])} />);
    fireEvent.click(screen.getAllByRole('listitem')[1]);
    expect(clipboard).toHaveBeenCalledWith('14:05:09 RX Time sync acknowledged');
    await flush();
    expect(within(screen.getAllByRole('listitem')[1]).getByText('Copied')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(799));
    expect(screen.getByText('Copied')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Copied')).toBeNull();
  });

  it('shows no marker when the clipboard refuses', async () => {
    clipboard.mockRejectedValue(new Error('denied'));
    render(<LogPanel store={storeWith([['tx', 'x']])} />);
    fireEvent.click(screen.getByRole('listitem'));
    await flush();
    expect(screen.queryByText('Copied')).toBeNull();
  });

  it('copies all matching lines, shows its status for 1500 ms even when the clipboard fails, and closes the menu', async () => {
    clipboard.mockRejectedValue(new Error('denied'));
    render(<LogPanel store={storeWith([['tx', 'a'], ['rx', 'b'], ['tx', 'c']])} />);
    fireEvent.click(screen.getByRole('button', { name: 'TX' }));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }));
    await flush();
    expect(clipboard).toHaveBeenCalledWith('14:05:09 TX a\n14:05:09 TX c');
    expect(screen.getByRole('status')).toHaveTextContent('Copied to clipboard');
    expect(screen.queryByRole('menu')).toBeNull();
    act(() => vi.advanceTimersByTime(1500));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('exports the CSV as a download, reports the file name and shows where it went for 3000 ms', () => {
    vi.setSystemTime(new Date(Date.UTC(2025, 2, 7, 14, 5, 9)));
    const exported = vi.fn();
    render(<LogPanel store={storeWith([['info', 'x']])} onExported={exported} />);
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect(download).toHaveBeenCalledWith('modbus-log-2025-03-07T14-05-09.csv', expect.any(String), 'text/csv');
    expect(exported).toHaveBeenCalledWith('modbus-log-2025-03-07T14-05-09.csv');
    expect(screen.getByRole('status')).toHaveTextContent('Saved: ~/Downloads/modbus-log-2025-03-07T14-05-09.csv');
    act(() => vi.advanceTimersByTime(2999));
    expect(screen.getByRole('status')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('ends a status at its own time even after a newer one replaced it', () => {
    render(<LogPanel store={storeWith([['info', 'x']])} />);
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy All to Clipboard' }));
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect(screen.getByRole('status')).toHaveTextContent(/^Saved:/);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('closes the menu on a press outside it, not on one inside', () => {
    render(<LogPanel store={storeWith([['info', 'x']])} />);
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.mouseDown(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect(screen.getByRole('menu')).toBeInTheDocument();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('CSV text', () => {
  it('quotes the message, doubling inner quotes, keeping three fields per line', () => {
    const store = storeWith([
      ['tx', 'say "hi", then "bye"'],
      ['error', 'plain'],
    ], at(9, 8, 7, 6));
    const text = csvText(store.entries());
    const stamp = isoLocal(at(9, 8, 7, 6));
    expect(text).toBe(
      `Timestamp,Direction,Message\n${stamp},TX,"say ""hi"", then ""bye"""\n${stamp},error,"plain"`,
    );
    const fields = text.split('\n')[1].match(/("([^"]|"")*"|[^,]*)(,|$)/g)!.filter((f) => f !== '');
    expect(fields).toHaveLength(3);
  });

  it('stamps each line with the date, the time to the millisecond and the offset from UTC', () => {
    expect(isoLocal(at(9, 8, 7, 6))).toMatch(/^2025-03-07T09:08:07\.006[+-]\d\d:\d\d$/);
    // The stamp names the same instant in any time zone.
    expect(Date.parse(isoLocal(at(23, 59, 58, 999)))).toBe(at(23, 59, 58, 999));
  });

  it.each([
    ['tx', 'TX'],
    ['rx', 'RX'],
    ['info', 'info'],
    ['error', 'error'],
  ] as const)('writes the direction %s as the plain word %s', (direction, word) => {
    expect(csvText(storeWith([[direction, 'm']]).entries()).split('\n')[1].split(',')[1]).toBe(word);
  });

  it('names the file after the UTC time with no colon', () => {
    const name = csvFileName(new Date(Date.UTC(2025, 11, 31, 23, 59, 58, 999)));
    expect(name).toBe('modbus-log-2025-12-31T23-59-58.csv');
    expect(name).not.toContain(':');
  });
});
