import type { KeyboardEvent } from 'react';
import { hexOctet, octetsPerRow, printable } from './frameModel';

export interface HexDumpProps {
  /** Unique within the page, for the cells' ids. */
  idPrefix: string;
  octets: readonly number[];
  /** The octets of the chosen field. */
  highlighted: ReadonlySet<number>;
  /** Check octets that did not match. */
  failed: ReadonlySet<number>;
  /** The octet the keyboard is on, or -1. */
  cursor: number;
  onPick: (offset: number) => void;
}

const octetCellId = (prefix: string, offset: number) => `${prefix}-octet-${offset}`;

/** Where a key moves the octet cursor; null for other keys. */
export function movedOctet(key: string, cursor: number, count: number): number | null {
  if (count === 0) return null;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  const from = cursor < 0 ? 0 : cursor;
  switch (key) {
    case 'ArrowRight':
      return cursor < 0 ? 0 : clamp(from + 1);
    case 'ArrowLeft':
      return clamp(from - 1);
    case 'ArrowDown':
      return clamp(from + octetsPerRow);
    case 'ArrowUp':
      return clamp(from - octetsPerRow);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** Offset, sixteen octets and their text per row. Choosing an octet (click or keys) picks its field. */
export function HexDump({ idPrefix, octets, highlighted, failed, cursor, onPick }: HexDumpProps) {
  const rows: number[] = [];
  for (let start = 0; start < octets.length; start += octetsPerRow) rows.push(start);

  const className = (offset: number) =>
    `${highlighted.has(offset) ? ' on' : ''}${failed.has(offset) ? ' failed' : ''}${offset === cursor ? ' cursor' : ''}`;

  const onKeyDown = (event: KeyboardEvent) => {
    const next = movedOctet(event.key, cursor, octets.length);
    if (next === null) return;
    event.preventDefault();
    onPick(next);
    document.getElementById(octetCellId(idPrefix, next))?.scrollIntoView?.({ block: 'nearest' });
  };

  return (
    <div
      className="hex-dump"
      role="grid"
      aria-label="Hex dump"
      aria-readonly="true"
      tabIndex={0}
      aria-activedescendant={cursor >= 0 && cursor < octets.length ? octetCellId(idPrefix, cursor) : undefined}
      onKeyDown={onKeyDown}
    >
      {rows.map((start) => {
        const row = octets.slice(start, start + octetsPerRow);
        return (
          <div key={start} role="row" className="hex-row">
            <span role="rowheader" className="hex-offset">
              {start.toString(16).padStart(4, '0')}
            </span>
            <span className="hex-octets">
              {row.map((value, i) => (
                <span
                  key={i}
                  id={octetCellId(idPrefix, start + i)}
                  role="gridcell"
                  aria-label={`Octet ${start + i}: ${hexOctet(value)}`}
                  aria-selected={highlighted.has(start + i)}
                  className={`hex-octet${className(start + i)}`}
                  onClick={() => onPick(start + i)}
                >
                  {hexOctet(value)}
                </span>
              ))}
            </span>
            {/* The same octets as text, for the eye only; the cells above carry them for everyone. */}
            <span className="hex-text" aria-hidden="true">
              {row.map((value, i) => (
                <span key={i} className={`hex-char${className(start + i)}`} onClick={() => onPick(start + i)}>
                  {printable(value)}
                </span>
              ))}
            </span>
          </div>
        );
      })}
    </div>
  );
}
