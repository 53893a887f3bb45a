import { memo, useMemo, useSyncExternalStore } from 'react';
import { FrameDetail } from './FrameDetail';
import { FrameList } from './FrameList';
import { frameMatches, frameQuery } from './frameModel';
import type { FrameTrace } from './useFrameTrace';
import './frames.css';

const count = (n: number) => n.toLocaleString();

/** Memoised: the shell re-renders on every poll, and thousands of frames need not be looked at for that. */
export const FramesPanel = memo(function FramesPanel({ trace }: { trace: FrameTrace }) {
  const { store } = trace;
  useSyncExternalStore(store.subscribe, store.getVersion);
  const all = store.frames();
  const filter = store.filter;
  const shown = useMemo(() => {
    const query = frameQuery(filter);
    return query.text === '' ? all : all.filter((f) => frameMatches(f.search, f.frame.octets, query));
  }, [all, filter]);
  const selected = store.selectedId === null ? undefined : all.find((f) => f.frame.id === store.selectedId)?.frame;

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
        <button type="button" className="panel-action" onClick={() => void trace.clear()}>
          Clear
        </button>
        <button
          type="button"
          className="panel-action"
          title="Save the frames the back end keeps as a pcapng capture"
          onClick={() => void trace.exportCapture()}
        >
          Export pcapng
        </button>
        <input
          type="search"
          className="frames-filter"
          aria-label="Filter frames"
          placeholder="Filter: summary, end, TX/RX, peer, hex"
          value={filter}
          onChange={(event) => store.setFilter(event.target.value)}
        />
        <span className="frames-counts">
          <span>{shown.length === all.length ? `${count(all.length)} frames` : `${count(shown.length)} of ${count(all.length)} frames`}</span>
          {store.removed > 0 && <span title="The list keeps the newest frames">newest {count(store.capacity)} kept</span>}
          {store.paused && <span className="frames-warn">Paused: {count(store.pausedArrivals)} new</span>}
          {store.dropped > 0 && <span className="frames-warn">{count(store.dropped)} dropped</span>}
        </span>
        {trace.status && (
          <span className={trace.status.error ? 'frames-status error' : 'frames-status'} role={trace.status.error ? 'alert' : 'status'}>
            {trace.status.text}
          </span>
        )}
      </div>
      {empty !== null ? (
        <div className="frames-empty">{empty}</div>
      ) : (
        <div className="frames-body">
          <FrameList frames={shown} selectedId={store.selectedId} onSelect={store.select} />
          {selected ? (
            <FrameDetail key={selected.id} frame={selected} />
          ) : (
            <div className="frames-empty frame-detail">Choose a frame to see its octets and decoded fields</div>
          )}
        </div>
      )}
    </section>
  );
});
