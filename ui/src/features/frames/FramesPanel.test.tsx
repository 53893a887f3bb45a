import { act, fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TraceFrame } from '../../shared/bridge';
import { platform } from '../../shared/platform';
import { renderApp, settle, setWindowWidth } from '../../test/renderApp';
import { movedIndex } from './FrameList';
import { splitFrame, traceFrame, type FixtureFrame } from './fixtures';
import { timeTest } from './frameModel';
import { FrameStore } from './frameStore';

beforeEach(() => {
  window.innerWidth = 1280;
});

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const list = () => screen.getByRole('listbox', { name: 'Frames' });
const rows = () => {
  const box = screen.queryByRole('listbox', { name: 'Frames' });
  return box ? within(box).queryAllByRole('option') : [];
};
const rowTexts = () => rows().map((row) => row.textContent);
const toolbar = () => screen.getByRole('region', { name: 'Frames' });

/** A frame as a list of frames carries it: without its fields. */
const listed = ({ fields, ...frame }: FixtureFrame): TraceFrame => (void fields, frame);

/**
 * The app with the Frames tab open over a fake back end whose trace commands answer: the frames given
 * to `emit` are recorded, announced and taken as the back end hands them out, and decoded whole on
 * request.
 */
function framesApp(handlers: Parameters<typeof renderApp>[0] = {}) {
  const waiting: FixtureFrame[] = [];
  const kept = new Map<number, FixtureFrame>();
  let missed = 0;
  let reported = 0;
  const app = renderApp({
    trace_set_enabled: ({ enabled }) => ({ enabled }),
    trace_clear: () => {
      reported = 0;
      return null;
    },
    trace_frames: () => {
      const frames = waiting.splice(0).map(listed);
      const taken = { frames, missed, more: false, newest: frames.at(-1)?.id ?? 0 };
      missed = 0;
      return taken;
    },
    trace_frame: ({ id }) => {
      const frame = kept.get(id);
      if (!frame) throw `Frame ${id} is no longer kept`;
      return { id, summary: frame.summary, error: frame.error, fields: frame.fields };
    },
    ...handlers,
  });
  fireEvent.click(screen.getByRole('tab', { name: 'Frames' }));
  /** The back end records `frames`, having let `dropped` go unseen since the trace began, and says so. */
  const emit = async (frames: FixtureFrame[], dropped = 0) => {
    waiting.push(...frames);
    for (const frame of frames) kept.set(frame.id, frame);
    missed += Math.max(0, dropped - reported);
    reported = Math.max(reported, dropped);
    await act(async () => app.fake.emit('frame-trace', { newest: frames.at(-1)?.id ?? 0 }));
    await settle();
  };
  return { ...app, emit };
}

describe('the trace list', () => {
  it('turns the trace on and off through the back end, off at first', async () => {
    const { fake } = framesApp();
    const trace = screen.getByRole('switch', { name: 'Trace' });
    expect(trace).toHaveAttribute('aria-checked', 'false');
    expect(screen.getByText('Turn the trace on to see the frames both ends send and receive')).toBeInTheDocument();
    fireEvent.click(trace);
    await settle();
    expect(trace).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByText('Waiting for frames…')).toBeInTheDocument();
    fireEvent.click(trace);
    await settle();
    expect(trace).toHaveAttribute('aria-checked', 'false');
    expect(fake.callsOf('trace_set_enabled')).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it('says when the back end refuses the switch, and stays off', async () => {
    framesApp({
      trace_set_enabled: () => {
        throw 'Not available';
      },
    });
    fireEvent.click(screen.getByRole('switch', { name: 'Trace' }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('Trace on failed: Not available');
    expect(screen.getByRole('switch', { name: 'Trace' })).toHaveAttribute('aria-checked', 'false');
  });

  it('adds each batch in order, oldest first, with time to the microsecond, end, direction and summary', async () => {
    const { emit } = framesApp();
    const at = new Date(2026, 0, 2, 3, 4, 5, 678).getTime() * 1000 + 901;
    await emit([
      traceFrame({ id: 1, timeUs: at, summary: 'Link reset (FC 0), 10 -> 1' }),
      traceFrame({ id: 2, timeUs: at + 99, end: 'outstation', dir: 'rx', summary: 'Link reset (FC 0), 10 -> 1' }),
    ]);
    await emit([traceFrame({ id: 3, timeUs: at + 1000, end: 'outstation', dir: 'tx', summary: 'Link status' })]);
    expect(rowTexts()).toEqual([
      '03:04:05.678901MasterTXLink reset (FC 0), 10 -> 1',
      '03:04:05.679000OutstationRXLink reset (FC 0), 10 -> 1',
      '03:04:05.679901OutstationTXLink status',
    ]);
    expect(toolbar()).toHaveTextContent('3 frames');
  });

  it('changes the list once per batch, and keeps only the newest frames beyond its bound', async () => {
    const store = new FrameStore(5);
    const changes = vi.fn();
    store.subscribe(changes);
    store.receive({ frames: [1, 2, 3].map((id) => traceFrame({ id })), dropped: 0 });
    store.receive({ frames: [4, 5, 6, 7].map((id) => traceFrame({ id })), dropped: 0 });
    expect(changes).toHaveBeenCalledTimes(2);
    expect(store.frames().map((f) => f.frame.id)).toEqual([3, 4, 5, 6, 7]);
    expect(store.removed).toBe(2);
    // A batch larger than the bound keeps its own newest.
    store.receive({ frames: [8, 9, 10, 11, 12, 13, 14].map((id) => traceFrame({ id })), dropped: 0 });
    expect(store.frames().map((f) => f.frame.id)).toEqual([10, 11, 12, 13, 14]);
    expect(store.removed).toBe(9);
  });

  it('holds the newest 10,000 frames, as many as the back end keeps, but draws only the rows in view', async () => {
    const { emit } = framesApp();
    const many = Array.from({ length: 10_100 }, (_, i) => traceFrame({ id: 20_000 + i, summary: `Read seq ${i}, class 0` }));
    for (let at = 0; at < many.length; at += 1000) await emit(many.slice(at, at + 1000));
    expect(toolbar()).toHaveTextContent('10,000 frames');
    expect(toolbar()).toHaveTextContent('newest 10,000 kept');
    const drawn = rows();
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(60);
    expect(drawn.at(-1)).toHaveTextContent('Read seq 10099, class 0');
    expect(drawn.at(-1)).toHaveAttribute('aria-posinset', '10000');
    expect(drawn.at(-1)).toHaveAttribute('aria-setsize', '10000');
  });

  it('says why frames were dropped and how to avoid it, only while there are some', async () => {
    const { emit } = framesApp();
    await emit([traceFrame()], 0);
    expect(screen.queryByRole('note')).toBeNull();
    await emit([traceFrame()], 1234);
    const note = screen.getByRole('note');
    expect(note).toHaveTextContent('1,234 frames came faster than this page took them');
    expect(note).toHaveTextContent('the program keeps the newest 10,000');
    expect(note).toHaveTextContent('missing from this list and from the pcapng export');
    expect(note).toHaveTextContent('To avoid it, poll less often or trace for a shorter time.');
    expect(screen.getByText('1,234 dropped')).toHaveAttribute('title', note.textContent);
  });

  it('shows the dropped count the back end reports, only while there is one', async () => {
    const { emit } = framesApp();
    await emit([traceFrame()], 0);
    expect(toolbar()).not.toHaveTextContent('dropped');
    await emit([traceFrame()], 1234);
    expect(toolbar()).toHaveTextContent('1,234 dropped');
  });

  it('takes the frames after the last it has, again while more are kept, and adds up those it missed', async () => {
    const pages = [
      { frames: [traceFrame({ id: 11 }), traceFrame({ id: 12 })], missed: 3, more: true, newest: 14 },
      { frames: [traceFrame({ id: 13 }), traceFrame({ id: 14 })], missed: 0, more: false, newest: 14 },
      { frames: [traceFrame({ id: 20 })], missed: 5, more: false, newest: 20 },
    ].map((page) => ({ ...page, frames: page.frames.map(listed) }));
    const { fake } = framesApp({ trace_frames: () => pages.shift() ?? { frames: [], missed: 0, more: false, newest: 20 } });
    await act(async () => fake.emit('frame-trace', { newest: 14 }));
    await settle();
    await act(async () => fake.emit('frame-trace', { newest: 20 }));
    await settle();
    expect(fake.callsOf('trace_frames')).toEqual([
      { after: 0, max: 2000 },
      { after: 12, max: 2000 },
      { after: 14, max: 2000 },
    ]);
    expect(rows().map((r) => r.id)).toEqual(['frame-row-11', 'frame-row-12', 'frame-row-13', 'frame-row-14', 'frame-row-20']);
    expect(toolbar()).toHaveTextContent('8 dropped');
  });

  it('takes what is kept already when the trace goes on, as a page opened after another finds it', async () => {
    const kept = [listed(traceFrame({ id: 90, summary: 'kept before' }))];
    framesApp({ trace_frames: () => ({ frames: kept.splice(0), missed: 0, more: false, newest: 90 }) });
    fireEvent.click(screen.getByRole('switch', { name: 'Trace' }));
    await settle();
    await settle();
    expect(rowTexts()).toEqual([expect.stringContaining('kept before')]);
  });

  it('asks for a frame\'s fields when it is shown, and says so when the back end no longer keeps it', async () => {
    const { emit, fake } = framesApp({
      trace_frame: ({ id }) => {
        throw `Frame ${id} is no longer kept`;
      },
    });
    await emit([traceFrame({ id: 7 })]);
    fireEvent.click(rows()[0]);
    expect(screen.getByText('Decoding…')).toBeInTheDocument();
    await settle();
    expect(fake.callsOf('trace_frame')).toEqual([{ id: 7 }]);
    expect(screen.getByRole('region', { name: 'Selected frame' })).toHaveTextContent('Frame 7 is no longer kept');
  });

  it('holds new frames while paused, counting them, and adds them on resume', async () => {
    const { emit } = framesApp();
    await emit([traceFrame({ summary: 'before' })]);
    click('Pause');
    await emit([traceFrame({ summary: 'during 1' }), traceFrame({ summary: 'during 2' })]);
    await emit([traceFrame({ summary: 'during 3' })]);
    expect(rows().map((r) => r.textContent)).toEqual([expect.stringContaining('before')]);
    expect(toolbar()).toHaveTextContent('Paused: 3 new');
    click('Resume');
    expect(rows().map((r) => r.lastChild?.textContent)).toEqual(['before', 'during 1', 'during 2', 'during 3']);
    expect(toolbar()).not.toHaveTextContent('Paused');
  });

  it('clears the list, the counts and the selection, and the back end\'s copy too', async () => {
    const { emit, fake } = framesApp();
    await emit([traceFrame(), traceFrame()], 5);
    fireEvent.click(rows()[0]);
    click('Clear');
    await settle();
    expect(fake.countOf('trace_clear')).toBe(1);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(toolbar()).toHaveTextContent('0 frames');
    expect(toolbar()).not.toHaveTextContent('dropped');
    await emit([traceFrame({ summary: 'after' })]);
    expect(rows()).toHaveLength(1);
    expect(rows()[0]).toHaveAttribute('aria-selected', 'false');
    expect(screen.queryByRole('region', { name: 'Selected frame' })).toBeNull();
  });

  it.each([
    ['response', [2]],
    ['RESPONSE SEQ', [2]],
    ['outstation', [3]],
    ['rx', [2]],
    ['20001', [3]],
    ['05 64 14', [2]],
    ['0x0564', [2, 3, 4]],
    ['master', [1, 2, 4]],
    ['de:ad', [2]],
    // Octets match on octet boundaries only: "41" also sits across 0x04 0x14 of frame 3.
    ['41', [2]],
    ['timeout', [4]],
    ['nothing like it', []],
  ])('the filter %j keeps frames %j', async (query, ids) => {
    const { emit } = framesApp();
    await emit([
      traceFrame({ id: 1, summary: 'Read seq 1, class 0', octets: 'c0c1' }),
      splitFrame({ id: 2 }),
      traceFrame({ id: 3, end: 'outstation', peer: '127.0.0.1:20001', octets: '05640414' }),
      traceFrame({ id: 4, summary: 'Bad frame: x', error: 'Timeout in block' }),
    ]);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter frames' }), { target: { value: query } });
    const shown = rows().map((r) => Number(r.id.replace('frame-row-', '')));
    expect(shown).toEqual(ids);
    if (ids.length === 0) expect(screen.getByText('No matching frames')).toBeInTheDocument();
    else if (ids.length < 4) expect(toolbar()).toHaveTextContent(`${ids.length} of 4 frames`);
  });

  it('shows a frame of the filtered list when the filter leaves out the chosen one', async () => {
    const { emit } = framesApp();
    await emit([
      traceFrame({ id: 1, summary: 'Read one' }),
      traceFrame({ id: 2, summary: 'Response two' }),
      traceFrame({ id: 3, summary: 'Read three' }),
      traceFrame({ id: 4, summary: 'Response four' }),
    ]);
    fireEvent.click(rows()[0]);
    const detail = () => screen.getByRole('region', { name: 'Selected frame' });
    expect(detail()).toHaveTextContent('#1 ·');
    const filter = screen.getByRole('searchbox', { name: 'Filter frames' });
    // The nearest shown frame after the chosen one, and the list marks it as chosen.
    fireEvent.change(filter, { target: { value: 'response' } });
    expect(detail()).toHaveTextContent('#2 ·');
    expect(rows().filter((r) => r.getAttribute('aria-selected') === 'true').map((r) => r.id)).toEqual(['frame-row-2']);
    // Past the last shown frame, the last one.
    fireEvent.change(filter, { target: { value: '' } });
    fireEvent.click(rows()[2]);
    fireEvent.change(filter, { target: { value: 'one' } });
    expect(detail()).toHaveTextContent('#1 ·');
    fireEvent.change(filter, { target: { value: 'nothing' } });
    expect(screen.queryByRole('region', { name: 'Selected frame' })).toBeNull();
  });

  const second = 1_000_000;
  const timed = (seconds: number[]) =>
    seconds.map((s, i) => traceFrame({ id: i + 1, timeUs: 1_700_000_000 * second + s * second, summary: `at ${s}` }));
  const shownIds = () => rows().map((r) => Number(r.id.replace('frame-row-', '')));

  it.each([
    ['5', [3, 4, 5]],
    ['10', [2, 3, 4, 5]],
    ['100', [1, 2, 3, 4, 5]],
    ['0.5', [5]],
  ])('the time filter "last %s seconds" counts back from the newest frame: %j', async (seconds, ids) => {
    const { emit } = framesApp();
    await emit(timed([0, 20, 25, 28, 30]));
    fireEvent.change(screen.getByRole('combobox', { name: 'Time filter' }), { target: { value: 'last' } });
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Seconds before the newest frame' }), { target: { value: seconds } });
    expect(shownIds()).toEqual(ids);
  });

  it('filters between two marked frames, marked in either order, together with the text filter', async () => {
    const { emit } = framesApp();
    await emit(timed([0, 1, 2, 3, 4, 5]));
    fireEvent.click(rows()[4]);
    click('Show frames up to this one');
    expect(screen.getByRole('combobox', { name: 'Time filter' })).toHaveValue('between');
    expect(shownIds()).toEqual([1, 2, 3, 4, 5]);
    fireEvent.click(rows()[1]);
    click('Show frames from this one');
    expect(shownIds()).toEqual([2, 3, 4, 5]);
    expect(toolbar()).toHaveTextContent('#2 to #5');
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter frames' }), { target: { value: 'at 3' } });
    expect(shownIds()).toEqual([4]);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter frames' }), { target: { value: '' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Time filter' }), { target: { value: 'any' } });
    expect(shownIds()).toEqual([1, 2, 3, 4, 5, 6]);
  });

  const mark = (seconds: number) => ({ id: seconds, timeUs: seconds * second });
  it.each([
    ['both marks', mark(2), mark(4), [2, 3, 4]],
    ['marks in either order', mark(4), mark(2), [2, 3, 4]],
    ['only a start', mark(4), null, [4, 5]],
    ['only an end', null, mark(1), [0, 1]],
  ])('between frames with %s lets through seconds %j', async (_, from, to, kept) => {
    const inTime = timeTest({ kind: 'between', from, to }, null)!;
    expect([0, 1, 2, 3, 4, 5].filter((s) => inTime(s * second))).toEqual(kept);
    expect(timeTest({ kind: 'between', from: null, to: null }, null)).toBeNull();
  });

  it('gives the detail more or less room with the keys, within bounds', async () => {
    const { emit } = framesApp();
    await emit([traceFrame()]);
    const splitter = screen.getByRole('separator', { name: 'Resize frame detail' });
    expect(splitter).toHaveAttribute('aria-valuenow', '60');
    fireEvent.keyDown(splitter, { key: 'ArrowUp' });
    expect(splitter).toHaveAttribute('aria-valuenow', '65');
    fireEvent.keyDown(splitter, { key: 'Home' });
    expect(splitter).toHaveAttribute('aria-valuenow', '85');
    fireEvent.keyDown(splitter, { key: 'ArrowUp' });
    expect(splitter).toHaveAttribute('aria-valuenow', '85');
    fireEvent.keyDown(splitter, { key: 'End' });
    fireEvent.keyDown(splitter, { key: 'ArrowDown' });
    expect(splitter).toHaveAttribute('aria-valuenow', '20');
  });

  it('keeps the list, the filter and the selection across tab and layout changes', async () => {
    const { emit } = framesApp();
    await emit([traceFrame({ summary: 'one' }), traceFrame({ summary: 'two' })]);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter frames' }), { target: { value: 'two' } });
    fireEvent.click(rows()[0]);
    fireEvent.click(screen.getByRole('tab', { name: 'Comm Log' }));
    setWindowWidth(500);
    fireEvent.click(screen.getByRole('tab', { name: 'Frames' }));
    expect(screen.getByRole('searchbox', { name: 'Filter frames' })).toHaveValue('two');
    expect(rows()).toHaveLength(1);
    expect(rows()[0]).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByRole('region', { name: 'Selected frame' })).toBeInTheDocument();
  });

  it('draws a frame that did not decode, and its error, in the danger colour', async () => {
    const { emit } = framesApp();
    await emit([traceFrame({ summary: 'Bad frame: CRC mismatch in header', error: 'CRC mismatch in header' })]);
    fireEvent.click(rows()[0]);
    await settle();
    expect(rows()[0]).toHaveClass('bad');
    expect(screen.getByText('Decode failed: CRC mismatch in header')).toHaveClass('frame-error');
    expect(screen.getByText('No decoded fields')).toBeInTheDocument();
  });
});

describe('keyboard in the list', () => {
  it.each([
    ['ArrowDown', -1, 0],
    ['ArrowDown', 3, 4],
    ['ArrowDown', 9, 9],
    ['ArrowUp', -1, 9],
    ['ArrowUp', 0, 0],
    ['PageDown', 2, 6],
    ['PageDown', 8, 9],
    ['PageUp', 5, 1],
    ['PageUp', 2, 0],
    ['Home', 7, 0],
    ['End', 2, 9],
    ['Enter', 2, null],
  ])('%s from row %i goes to row %j (10 rows, 4 to a page)', async (key, from, to) => {
    expect(movedIndex(key, from, 10, 4)).toBe(to);
  });

  it('moves the selection with the keys, shows its frame and names the active row', async () => {
    const { emit } = framesApp();
    await emit(Array.from({ length: 50 }, (_, i) => traceFrame({ id: 500 + i, summary: `Frame ${i}` })));
    const box = list();
    expect(box).toHaveAttribute('tabindex', '0');
    const selected = () => within(box).getAllByRole('option', { selected: true }).map((o) => o.lastChild?.textContent);
    fireEvent.keyDown(box, { key: 'Home' });
    expect(selected()).toEqual(['Frame 0']);
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    expect(selected()).toEqual(['Frame 2']);
    expect(box).toHaveAttribute('aria-activedescendant', 'frame-row-502');
    fireEvent.keyDown(box, { key: 'PageDown' });
    expect(selected()).toEqual([`Frame ${2 + 19}`]);
    fireEvent.keyDown(box, { key: 'End' });
    expect(selected()).toEqual(['Frame 49']);
    expect(screen.getByRole('region', { name: 'Selected frame' })).toHaveTextContent('#549');
    fireEvent.keyDown(box, { key: 'ArrowUp' });
    expect(selected()).toEqual(['Frame 48']);
  });
});

describe('octets and fields, linked both ways', () => {
  async function chosenSplitFrame() {
    const app = framesApp();
    await app.emit([splitFrame()]);
    fireEvent.click(rows()[0]);
    await settle();  // its fields come from the back end
    return app;
  }
  const octet = (offset: number) => screen.getByRole('gridcell', { name: new RegExp(`^Octet ${offset}:`) });
  const lit = () =>
    screen
      .getAllByRole('gridcell')
      .filter((cell) => cell.getAttribute('aria-selected') === 'true')
      .map((cell) => Number(/^Octet (\d+)/.exec(cell.getAttribute('aria-label')!)![1]));
  const item = (name: string | RegExp) => screen.getByRole('treeitem', { name });
  const chosenItems = () => screen.getAllByRole('treeitem', { selected: true }).map((i) => i.getAttribute('aria-label'));
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

  it('dumps the octets sixteen to a row with their offsets and text', async () => {
    await chosenSplitFrame();
    const dump = screen.getByRole('grid', { name: 'Hex dump' });
    const lines = within(dump).getAllByRole('row');
    expect(lines.map((row) => within(row).getByRole('rowheader').textContent)).toEqual(['0000', '0010', '0020']);
    expect(lines.map((row) => within(row).getAllByRole('gridcell').length)).toEqual([16, 16, 1]);
    expect(octet(0)).toHaveTextContent('05');
    expect(octet(32)).toHaveTextContent('bb');
    // Octets 22–23 and 28–29 are "AB" and "CD"; the rest print as dots.
    expect(lines[1].textContent).toContain('........AB..CD..');
  });

  it.each([
    // A field split by check octets lights every one of its ranges and nothing between.
    ['Object header: g30v4 0-9', [...range(15, 25), ...range(28, 30)]],
    ['Value 0: 16961', [24, 25, 28, 29]],
    // A group without octets of its own stands for those of everything below it.
    ['Application', [...range(11, 25), ...range(28, 30)]],
    ['Link', range(0, 9)],
  ])('choosing the field %s lights octets %j', async (name, octets) => {
    await chosenSplitFrame();
    fireEvent.click(item(name).firstElementChild!);
    expect(chosenItems()).toEqual([name]);
    expect(lit()).toEqual(octets);
  });

  it.each([
    [29, 'Value 0: 16961'],
    [24, 'Value 0: 16961'],
    [15, 'Group: 30'],
    [22, 'Object header: g30v4 0-9'],
    [3, 'Function: Unconfirmed user data (4)'],
    [26, 'Block 1 check: 0xdead, expected 0x1d0f (mismatch)'],
    [0, 'Start: 0564'],
  ])('choosing octet %i chooses the deepest field over it, %s', async (offset, name) => {
    await chosenSplitFrame();
    fireEvent.click(octet(offset));
    expect(chosenItems()).toEqual([name]);
    expect(lit()).toContain(offset);
  });

  it('opens the branches above a field chosen from its octets', async () => {
    await chosenSplitFrame();
    const header = item('Object header: g30v4 0-9');
    fireEvent.click(within(header).getByText('▾'));
    expect(header).toHaveAttribute('aria-expanded', 'false');
    expect(screen.queryByRole('treeitem', { name: 'Value 0: 16961' })).toBeNull();
    fireEvent.click(octet(28));
    expect(header).toHaveAttribute('aria-expanded', 'true');
    expect(chosenItems()).toEqual(['Value 0: 16961']);
  });

  it('says so when a field\'s octets lie in earlier frames of the fragment', async () => {
    const app = framesApp();
    const fields = [
      { name: 'Application', value: '', ranges: [], ok: null, children: [{ name: 'Function', value: 'Response (129)', ranges: [], ok: null, children: [] }] },
    ];
    await app.emit([splitFrame({ fields })]);
    fireEvent.click(rows()[0]);
    await settle();
    fireEvent.click(item('Function: Response (129)').firstElementChild!);
    expect(lit()).toEqual([]);
    expect(screen.getByRole('status')).toHaveTextContent('Function lies in earlier frames of the fragment');
  });

  it('marks check octets that did not match, and their field, as failed', async () => {
    await chosenSplitFrame();
    const failed = screen.getAllByRole('gridcell').filter((cell) => cell.classList.contains('failed'));
    expect(failed).toEqual([octet(26), octet(27)]);
    expect(item('Block 1 check: 0xdead, expected 0x1d0f (mismatch)').firstElementChild).toHaveClass('failed');
    expect(item('Header check: 0xaaaa (ok)').firstElementChild).not.toHaveClass('failed');
  });

  it('moves through the tree and the octets with the keys', async () => {
    await chosenSplitFrame();
    const tree = screen.getByRole('tree', { name: 'Decoded fields' });
    fireEvent.keyDown(tree, { key: 'Home' });
    expect(chosenItems()).toEqual(['Link']);
    fireEvent.keyDown(tree, { key: 'ArrowLeft' });
    expect(item('Link')).toHaveAttribute('aria-expanded', 'false');
    fireEvent.keyDown(tree, { key: 'ArrowDown' });
    expect(chosenItems()).toEqual(['Transport']);
    fireEvent.keyDown(tree, { key: 'ArrowRight' });
    expect(chosenItems()).toEqual(['Sequence: 3']);
    fireEvent.keyDown(tree, { key: 'ArrowLeft' });
    expect(chosenItems()).toEqual(['Transport']);
    fireEvent.keyDown(tree, { key: 'End' });
    expect(chosenItems()).toEqual(['Value 0: 16961']);
    expect(tree).toHaveAttribute('aria-activedescendant', screen.getByRole('treeitem', { selected: true }).id);

    // The octet cursor starts on the chosen field's first octet; moving it chooses the field under it.
    const dump = screen.getByRole('grid', { name: 'Hex dump' });
    expect(dump).toHaveAttribute('aria-activedescendant', octet(24).id);
    fireEvent.keyDown(dump, { key: 'ArrowUp' });
    expect(chosenItems()).toEqual(['Header check: 0xaaaa (ok)']);
    expect(item('Link')).toHaveAttribute('aria-expanded', 'true');
    fireEvent.keyDown(dump, { key: 'ArrowRight' });
    fireEvent.keyDown(dump, { key: 'ArrowRight' });
    expect(chosenItems()).toEqual(['Sequence: 3']);
    expect(screen.getByRole('treeitem', { selected: true })).toHaveAttribute('aria-level', '2');
    fireEvent.keyDown(dump, { key: 'End' });
    expect(chosenItems()).toEqual(['Block 2 check: 0xbbbb (ok)']);
  });
});

describe('capture export', () => {
  it('saves the back end\'s capture under its name as octets, and logs it', async () => {
    const download = vi.spyOn(platform, 'download').mockImplementation(() => {});
    const { messages } = framesApp({
      trace_export: () => ({ fileName: 'dnp3-trace-20260102-030405.pcapng', frames: 12, base64: 'AQID/wA=' }),
    });
    click('Export pcapng');
    await settle();
    expect(download).toHaveBeenCalledTimes(1);
    const [name, data, type] = download.mock.calls[0];
    expect(name).toBe('dnp3-trace-20260102-030405.pcapng');
    expect([...(data as Uint8Array)]).toEqual([1, 2, 3, 255, 0]);
    expect(type).toBe('application/x-pcapng');
    expect(screen.getByRole('status')).toHaveTextContent('Saved: ~/Downloads/dnp3-trace-20260102-030405.pcapng');
    // The capture is the back end's copy, not the filtered list, and the status says so.
    expect(screen.getByRole('status')).toHaveTextContent('(12 frames, the newest the program keeps, unfiltered)');
    expect(screen.getByRole('button', { name: 'Export pcapng' })).toHaveAttribute(
      'title',
      expect.stringContaining('newest 10,000 frames the program keeps'),
    );
    expect(messages().at(-1)).toBe('info Trace exported to dnp3-trace-20260102-030405.pcapng (12 frames)');
  });

  it('shows the back end\'s refusal and saves nothing', async () => {
    const download = vi.spyOn(platform, 'download').mockImplementation(() => {});
    const { messages } = framesApp({
      trace_export: () => {
        throw 'No frames to export';
      },
    });
    click('Export pcapng');
    await settle();
    expect(download).not.toHaveBeenCalled();
    expect(screen.getByRole('alert')).toHaveTextContent('No frames to export');
    expect(messages()).toEqual([]);
  });
});

describe('layouts', () => {
  it('is a tab beside Comm Log and Trend, and one of the narrow tabs', async () => {
    renderApp();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Comm Log', 'Trend', 'Frames']);
    setWindowWidth(500);
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual([
      'Connect',
      'Data',
      'Template',
      'Log',
      'Trend',
      'Frames',
    ]);
    fireEvent.click(screen.getByRole('tab', { name: 'Frames' }));
    expect(screen.getByRole('switch', { name: 'Trace' })).toBeInTheDocument();
  });

  it('keeps receiving while another tab is shown', async () => {
    const { emit } = framesApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Comm Log' }));
    await emit([traceFrame({ summary: 'unseen' })]);
    fireEvent.click(screen.getByRole('tab', { name: 'Frames' }));
    expect(rowTexts()).toEqual([expect.stringContaining('unseen')]);
  });
});
