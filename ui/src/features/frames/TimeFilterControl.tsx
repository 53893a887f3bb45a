import { useState } from 'react';
import type { TimeFilter } from './frameModel';

const defaultSeconds = 10;

const markText = (filter: Extract<TimeFilter, { kind: 'between' }>) => {
  if (!filter.from && !filter.to) return 'Mark frames: From here, To here';
  return `${filter.from ? `#${filter.from.id}` : 'first'} to ${filter.to ? `#${filter.to.id}` : 'newest'}`;
};

/** Beside the text filter: every frame, the last seconds of the trace, or the frames between two marked ones. */
export function TimeFilterControl({ filter, onChange }: { filter: TimeFilter; onChange: (filter: TimeFilter) => void }) {
  // The typed text stays as typed while it is not a number yet (an emptied field, say).
  const [secondsText, setSecondsText] = useState(filter.kind === 'last' ? String(filter.seconds) : String(defaultSeconds));

  const choose = (kind: TimeFilter['kind']) => {
    if (kind === 'any') onChange({ kind: 'any' });
    else if (kind === 'last') onChange({ kind: 'last', seconds: Number(secondsText) > 0 ? Number(secondsText) : defaultSeconds });
    else onChange({ kind: 'between', from: null, to: null });
  };

  return (
    <span className="frames-time">
      <select aria-label="Time filter" value={filter.kind} onChange={(event) => choose(event.target.value as TimeFilter['kind'])}>
        <option value="any">Any time</option>
        <option value="last">Last seconds</option>
        <option value="between">Between frames</option>
      </select>
      {filter.kind === 'last' && (
        <input
          type="number"
          className="frames-seconds"
          aria-label="Seconds before the newest frame"
          title="Seconds before the newest frame in the list"
          min={1}
          value={secondsText}
          onChange={(event) => {
            setSecondsText(event.target.value);
            const seconds = Number(event.target.value);
            if (event.target.value !== '' && seconds > 0) onChange({ kind: 'last', seconds });
          }}
        />
      )}
      {filter.kind === 'between' && (
        <span className="frames-marks" aria-live="polite">
          {markText(filter)}
        </span>
      )}
    </span>
  );
}
