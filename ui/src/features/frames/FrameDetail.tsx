import { memo, useEffect, useMemo, useState } from 'react';
import type { TraceField, TraceFrame } from '../../shared/bridge';
import { FieldTree, fieldItemId } from './FieldTree';
import { HexDump } from './HexDump';
import {
  deepestFieldAt,
  dirLabel,
  endLabel,
  failedCheckOctets,
  fieldAt,
  fieldOctets,
  octetsOf,
  pathKey,
  type FieldPath,
  type FrameMark,
} from './frameModel';
import { useFrameDetail } from './useFrameDetail';

const none: ReadonlySet<number> = new Set();
const noFields: TraceField[] = [];

/**
 * One frame's octets and decoded fields, linked both ways: choosing a field lights up every octet
 * that carries it, choosing an octet chooses the deepest field that covers it. The owner gives each
 * frame its own instance (by key), so a new frame starts with nothing chosen and every branch open.
 * The fields come from the back end when the frame is shown.
 */
export const FrameDetail = memo(function FrameDetail({
  frame,
  onMark,
}: {
  frame: TraceFrame;
  /** Marks this frame as one end of the time filter. */
  onMark?: (end: 'from' | 'to', frame: FrameMark) => void;
}) {
  const octets = useMemo(() => octetsOf(frame.octets), [frame.octets]);
  const detail = useFrameDetail(frame.id);
  const fields = detail.state === 'decoded' ? detail.fields : noFields;
  const failed = useMemo(() => failedCheckOctets(fields), [fields]);
  const [selected, setSelected] = useState<FieldPath | null>(null);
  const [cursor, setCursor] = useState(-1);
  const [closed, setClosed] = useState<ReadonlySet<string>>(() => new Set());

  const field = selected ? fieldAt(fields, selected) : null;
  const highlighted = useMemo(() => (field ? fieldOctets(field) : none), [field]);
  const idPrefix = `frame-${frame.id}`;
  const selectedKey = selected ? pathKey(selected) : null;

  useEffect(() => {
    if (selectedKey === null) return;
    document.getElementById(fieldItemId(idPrefix, selectedKey))?.scrollIntoView?.({ block: 'nearest' });
  }, [idPrefix, selectedKey]);

  const selectField = (path: number[]) => {
    setSelected(path);
    const chosen = fieldAt(fields, path);
    const first = chosen ? Math.min(...fieldOctets(chosen)) : Infinity;
    if (Number.isFinite(first)) setCursor(first);
  };

  const pickOctet = (offset: number) => {
    setCursor(offset);
    const path = deepestFieldAt(fields, offset);
    setSelected(path);
    if (!path) return;
    // The chosen field must be on view: open every branch above it.
    setClosed((current) => {
      const next = new Set(current);
      for (let depth = 1; depth < path.length; depth++) next.delete(pathKey(path.slice(0, depth)));
      return next.size === current.size ? current : next;
    });
  };

  const toggle = (key: string, open: boolean) =>
    setClosed((current) => {
      const next = new Set(current);
      if (open) next.delete(key);
      else next.add(key);
      return next;
    });

  return (
    <div className="frame-detail" aria-label="Selected frame" role="region">
      <div className="frame-caption">
        <span>
          #{frame.id} · {endLabel[frame.end] ?? frame.end} {dirLabel[frame.dir] ?? frame.dir} · {frame.peer} ·{' '}
          {octets.length} octets
        </span>
        {frame.error && <span className="frame-error">Decode failed: {frame.error}</span>}
        {field && highlighted.size === 0 && (
          <span className="frame-hint" role="status">
            {field.name} lies in earlier frames of the fragment
          </span>
        )}
        {onMark && (
          <span className="frame-marks">
            <button
              type="button"
              className="panel-action"
              aria-label="Show frames from this one"
              onClick={() => onMark('from', { id: frame.id, timeUs: frame.timeUs })}
            >
              From here
            </button>
            <button
              type="button"
              className="panel-action"
              aria-label="Show frames up to this one"
              onClick={() => onMark('to', { id: frame.id, timeUs: frame.timeUs })}
            >
              To here
            </button>
          </span>
        )}
      </div>
      <div className="frame-panes">
        <div className="frame-pane tree-pane">
          {detail.state === 'decoding' ? (
            <div className="frames-empty">Decoding…</div>
          ) : detail.state === 'failed' ? (
            <div className="frames-empty" role="status">
              {detail.text}
            </div>
          ) : fields.length > 0 ? (
            <FieldTree
              idPrefix={idPrefix}
              fields={fields}
              selected={selected}
              closed={closed}
              onSelect={selectField}
              onToggle={toggle}
            />
          ) : (
            <div className="frames-empty">No decoded fields</div>
          )}
        </div>
        <div className="frame-pane hex-pane">
          <HexDump
            idPrefix={idPrefix}
            octets={octets}
            highlighted={highlighted}
            failed={failed}
            cursor={cursor}
            onPick={pickOctet}
          />
        </div>
      </div>
    </div>
  );
});
