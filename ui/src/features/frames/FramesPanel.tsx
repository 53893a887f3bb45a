import { memo, useEffect, useMemo, useRef, useSyncExternalStore, type KeyboardEvent, type MouseEvent } from 'react';
import { FrameDetail } from './FrameDetail';
import { FrameList } from './FrameList';
import { frameMatches, frameQuery, timeTest } from './frameModel';
import { detailShare, type FrameStore, type ListedFrame } from './frameStore';
import { TimeFilterControl } from './TimeFilterControl';
import type { FrameTrace } from './useFrameTrace';
import './frames.css';

const count = (n: number) => n.toLocaleString();

/** How far one key press moves the line between the list and the detail. */
const shareStep = 0.05;

/** The frame to show for the chosen id: itself when shown, else the shown frame nearest after it (or the last). */
export function shownChoice(shown: readonly ListedFrame[], selectedId: number | null): ListedFrame | undefined {
  if (selectedId === null || shown.length === 0) return undefined;
  return shown.find((f) => f.frame.id >= selectedId) ?? shown[shown.length - 1];
}

/** Why frames were dropped and what helps, for the line under the toolbar. */
export function droppedText(dropped: number, kept: number): string {
  return (
    `${count(dropped)} frames came faster than this page took them: the program keeps the newest ${count(kept)}, ` +
    'and these left it first, so they are missing from this list and from the pcapng export. ' +
    'To avoid it, poll less often or trace for a shorter time.'
  );
}

/** The line between the list and the detail: dragged, or moved with the arrow keys, it gives the detail more room. */
function DetailSplitter({ store, bodyRef }: { store: FrameStore; bodyRef: React.RefObject<HTMLDivElement | null> }) {
  const begin = (event: MouseEvent) => {
    const body = bodyRef.current;
    if (!body) return;
    event.preventDefault();
    const { top, height } = body.getBoundingClientRect();
    if (height <= 0) return;
    const move = (e: globalThis.MouseEvent) => store.setDetailShare(1 - (e.clientY - top) / height);
    const end = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const next = {
      ArrowUp: store.detailShare + shareStep,
      ArrowDown: store.detailShare - shareStep,
      Home: detailShare.max,
      End: detailShare.min,
    }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    store.setDetailShare(next);
  };
  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label="Resize frame detail"
      aria-orientation="horizontal"
      aria-valuemin={Math.round(detailShare.min * 100)}
      aria-valuemax={Math.round(detailShare.max * 100)}
      aria-valuenow={Math.round(store.detailShare * 100)}
      title="Drag, or use the arrow keys, to give the frame detail more or less room"
      className="frames-splitter"
      onMouseDown={begin}
      onKeyDown={onKeyDown}
    />
  );
}

/** Memoised: the shell re-renders on every poll, and thousands of frames need not be looked at for that. */
export const FramesPanel = memo(function FramesPanel({ trace }: { trace: FrameTrace }) {
  const { store } = trace;
  useSyncExternalStore(store.subscribe, store.getVersion);
  const bodyRef = useRef<HTMLDivElement>(null);
  const all = store.frames();
  const filter = store.filter;
  const time = store.timeFilter;
  const newestUs = all.length > 0 ? all[all.length - 1].frame.timeUs : null;
  const shown = useMemo(() => {
    const query = frameQuery(filter);
    const inTime = timeTest(time, newestUs);
    if (query.text === '' && !inTime) return all;
    return all.filter(
      (f) => (!inTime || inTime(f.frame.timeUs)) && (query.text === '' || frameMatches(f.search, f.frame.octets, query)),
    );
  }, [all, filter, time, newestUs]);
  // A filter never leaves a frame on show that the list does not hold.
  const selected = shownChoice(shown, store.selectedId)?.frame;
  useEffect(() => {
    if (selected && selected.id !== store.selectedId) store.select(selected.id);
  }, [selected, store]);

  let empty: string | null = null;
  if (all.length === 0) {
    if (store.paused && store.pausedArrivals > 0) empty = 'Paused: new frames are held until you resume';
    else empty = trace.enabled ? 'Waiting for frames…' : 'Turn the trace on to see the frames both ends send and receive';
  } else if (shown.length === 0) {
    empty = 'No matching frames';
  }

  return (
    <section className="frames-panel" aria-label="Frames">
      <div className="panel-toolbar frames-toolbar">
        <span className="panel-title">Frames</span>
        <button
          type="button"
          role="switch"
          aria-checked={trace.enabled}
          aria-label="Trace"
          className={`panel-action frames-switch${trace.enabled ? ' on' : ''}`}
          disabled={trace.switching}
          onClick={() => void trace.setEnabled(!trace.enabled)}
        >
          <span className="frames-switch-knob" aria-hidden="true" />
          Trace {trace.enabled ? 'on' : 'off'}
        </button>
        <button
          type="button"
          className={`panel-action${store.paused ? ' frames-paused' : ''}`}
          onClick={() => store.setPaused(!store.paused)}
        >
          {store.paused ? 'Resume' : 'Pause'}
        </button>
        <button type="button" className="panel-action danger" onClick={() => void trace.clear()}>
          Clear
        </button>
        <button
          type="button"
          className="panel-action"
          title={`Saves the newest ${count(store.capacity)} frames the program keeps as a pcapng capture, also those the list dropped; filters do not apply`}
          onClick={() => void trace.exportCapture()}
        >
          Export pcapng
        </button>
        <input
          type="search"
          className="frames-filter"
          aria-label="Filter frames"
          placeholder="Filter text or hex"
          title="Matches the summary, the end, TX or RX, the peer, or octets in hex"
          value={filter}
          onChange={(event) => store.setFilter(event.target.value)}
        />
        <TimeFilterControl filter={time} onChange={store.setTimeFilter} />
        <span className="frames-counts">
          <span>{shown.length === all.length ? `${count(all.length)} frames` : `${count(shown.length)} of ${count(all.length)} frames`}</span>
          {store.removed > 0 && (
            <span title={`The list keeps the newest ${count(store.capacity)} frames; ${count(store.removed)} older ones left it`}>
              newest {count(store.capacity)} kept
            </span>
          )}
          {store.paused && <span className="frames-warn">Paused: {count(store.pausedArrivals)} new</span>}
          {store.dropped > 0 && (
            <span className="frames-warn" title={droppedText(store.dropped, store.capacity)}>
              {count(store.dropped)} dropped
            </span>
          )}
        </span>
        {trace.status && (
          <span className={trace.status.error ? 'frames-status error' : 'frames-status'} role={trace.status.error ? 'alert' : 'status'}>
            {trace.status.text}
          </span>
        )}
      </div>
      {store.dropped > 0 && (
        <p className="frames-note" role="note">
          {droppedText(store.dropped, store.capacity)}
        </p>
      )}
      {empty !== null ? (
        <div className="frames-empty">{empty}</div>
      ) : (
        <div
          className="frames-body"
          ref={bodyRef}
          style={{ gridTemplateRows: `minmax(66px, ${1 - store.detailShare}fr) auto minmax(0, ${store.detailShare}fr)` }}
        >
          <FrameList frames={shown} selectedId={selected?.id ?? null} onSelect={store.select} />
          <DetailSplitter store={store} bodyRef={bodyRef} />
          {selected ? (
            <FrameDetail key={selected.id} frame={selected} onMark={store.mark} />
          ) : (
            <div className="frames-empty frame-detail">Choose a frame to see its octets and decoded fields</div>
          )}
        </div>
      )}
    </section>
  );
});
