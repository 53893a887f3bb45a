import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { dirLabel, endLabel, frameTime } from './frameModel';
import type { ListedFrame } from './frameStore';

/** Every row has this height, so the list draws only the rows in view, however many it holds. */
export const rowHeight = 22;
/** Rows drawn beyond each edge of the view, so a quick scroll shows no gap. */
const overscan = 8;
/** The view's height before it has been measured (and where nothing is laid out, as in tests). */
const fallbackHeight = 440;

export const frameRowId = (id: number) => `frame-row-${id}`;

export interface FrameListProps {
  frames: readonly ListedFrame[];
  selectedId: number | null;
  onSelect: (id: number) => void;
}

/** Where a key moves the selection in a list of `count` rows with `page` rows in view; null for other keys. */
export function movedIndex(key: string, current: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  const clamp = (i: number) => Math.min(last, Math.max(0, i));
  switch (key) {
    case 'ArrowDown':
      return current < 0 ? 0 : clamp(current + 1);
    case 'ArrowUp':
      return current < 0 ? last : clamp(current - 1);
    case 'PageDown':
      return current < 0 ? clamp(page - 1) : clamp(current + page);
    case 'PageUp':
      return current < 0 ? clamp(last - page + 1) : clamp(current - page);
    case 'Home':
      return 0;
    case 'End':
      return last;
    default:
      return null;
  }
}

/**
 * The frames as a list box: one tab stop, the arrows, Page Up/Down, Home and End move the selection.
 * While the view rests at the end, it follows the newest frame.
 */
export function FrameList({ frames, selectedId, onSelect }: FrameListProps) {
  const viewRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(fallbackHeight);
  const following = useRef(true);

  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const measure = () => {
      if (view.clientHeight > 0) setHeight(view.clientHeight);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(view);
    return () => observer.disconnect();
  }, []);

  const total = frames.length * rowHeight;
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (view && following.current) {
      view.scrollTop = total;
      setScrollTop(Math.max(0, total - height));
    }
  }, [total, height]);

  const selectedIndex = selectedId === null ? -1 : frames.findIndex((f) => f.frame.id === selectedId);
  const page = Math.max(1, Math.floor(height / rowHeight) - 1);

  const reveal = (index: number) => {
    const view = viewRef.current;
    if (!view) return;
    const top = index * rowHeight;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + rowHeight > view.scrollTop + height) view.scrollTop = top + rowHeight - height;
    following.current = index === frames.length - 1;
    setScrollTop(view.scrollTop);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const next = movedIndex(event.key, selectedIndex, frames.length, page);
    if (next === null) return;
    event.preventDefault();
    onSelect(frames[next].frame.id);
    reveal(next);
  };

  const onScroll = () => {
    const view = viewRef.current;
    if (!view) return;
    setScrollTop(view.scrollTop);
    following.current = view.scrollTop + view.clientHeight >= view.scrollHeight - rowHeight;
  };

  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(frames.length, Math.ceil((scrollTop + height) / rowHeight) + overscan);
  const shown: number[] = [];
  for (let i = first; i < last; i++) shown.push(i);
  // The selected row is always drawn, so the list's active row exists for assistive technology.
  if (selectedIndex >= 0 && (selectedIndex < first || selectedIndex >= last)) shown.push(selectedIndex);

  return (
    <div
      ref={viewRef}
      className="frame-list"
      role="listbox"
      aria-label="Frames"
      tabIndex={0}
      aria-activedescendant={selectedIndex >= 0 ? frameRowId(selectedId!) : undefined}
      onKeyDown={onKeyDown}
      onScroll={onScroll}
    >
      <div className="frame-rows" style={{ height: total }}>
        {shown.map((index) => {
          const { frame } = frames[index];
          const selected = index === selectedIndex;
          return (
            <div
              key={frame.id}
              id={frameRowId(frame.id)}
              role="option"
              aria-selected={selected}
              aria-setsize={frames.length}
              aria-posinset={index + 1}
              className={`frame-row${selected ? ' selected' : ''}${frame.error ? ' bad' : ''}`}
              style={{ top: index * rowHeight, height: rowHeight }}
              onMouseDown={(event) => {
                // Clicking a row selects it and keeps the keyboard in the list.
                event.preventDefault();
                viewRef.current?.focus();
              }}
              onClick={() => {
                onSelect(frame.id);
                following.current = index === frames.length - 1;
              }}
            >
              <span className="frame-time">{frameTime(frame.timeUs)}</span>
              <span className="frame-end">{endLabel[frame.end] ?? frame.end}</span>
              <span className={`frame-dir frame-dir-${frame.dir}`}>{dirLabel[frame.dir] ?? frame.dir}</span>
              <span className="frame-summary">{frame.summary}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
