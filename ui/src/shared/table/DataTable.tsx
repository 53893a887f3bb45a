import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { platform } from '../platform';

export interface Column {
  key: string;
  label: string;
  width?: number;
}

export type Row = Record<string, unknown>;

export interface DataTableProps<R extends Row> {
  columns: Column[];
  rows: R[];
  onRowClick?: (row: R) => void;
  renderCell?: (key: string, row: R, position: number) => ReactNode;
  emptyMessage?: string;
  /** Accessible name of the table. */
  label?: string;
}

type Sort = { key: string; ascending: boolean } | null;

const collator = new Intl.Collator(undefined, { numeric: true });

export function cellText(value: unknown): string {
  return value === undefined || value === null ? '' : String(value);
}

const plainNumber = /^-?\d+(\.\d+)?$/;

/**
 * The order of the rows under `sort`, as positions into `rows`. Empty cells come first, then plain
 * numbers by value (fractions too), then other texts by the collator, which compares runs of
 * digits as numbers. Each distinct text is ranked once, so a column of a few hundred thousand
 * cells sorts as fast as plain numbers do. Equal cells keep their order.
 */
export function sortOrder(rows: readonly Row[], sort: NonNullable<Sort>): Uint32Array {
  const count = rows.length;
  // Per row: -2 empty, -1 a number (its value in `numbers`), else the index of its distinct text.
  const kind = new Int32Array(count);
  const numbers = new Float64Array(count);
  const distinct = new Map<string, number>();
  for (let i = 0; i < count; i++) {
    const text = cellText(rows[i][sort.key]);
    if (text === '') kind[i] = -2;
    else if (plainNumber.test(text)) {
      kind[i] = -1;
      numbers[i] = Number(text);
    } else {
      let id = distinct.get(text);
      if (id === undefined) distinct.set(text, (id = distinct.size));
      kind[i] = id;
    }
  }
  const rank = new Int32Array(distinct.size);
  [...distinct.keys()]
    .map((text, id) => ({ text, id }))
    .sort((a, b) => collator.compare(a.text, b.text))
    .forEach(({ id }, position) => (rank[id] = position));
  // Empty before numbers before texts.
  const group = (k: number) => (k === -2 ? 0 : k === -1 ? 1 : 2);
  const compare = (a: number, b: number) => {
    const ka = kind[a];
    const kb = kind[b];
    const ga = group(ka);
    const gb = group(kb);
    if (ga !== gb) return ga - gb;
    if (ga === 1) return numbers[a] - numbers[b];
    return ga === 2 ? rank[ka] - rank[kb] : 0;
  };
  const order = new Uint32Array(count);
  for (let i = 0; i < count; i++) order[i] = i;
  const sign = sort.ascending ? 1 : -1;
  return order.sort((a, b) => sign * compare(a, b) || a - b);
}

export function sortRows<R extends Row>(rows: R[], sort: Sort): R[] {
  if (!sort) return rows;
  return Array.from(sortOrder(rows, sort), (position) => rows[position]);
}

/** From this many rows on, the table draws only the rows in view. */
export const virtualFrom = 500;
/** The height of every row of a table that draws only the rows in view. */
export const virtualRowHeight = 26;
/** Rows drawn beyond each edge of the view, so a quick scroll shows no gap. */
const overscan = 10;
/** The view's height before it has been measured (and where nothing is laid out, as in tests). */
const fallbackHeight = 600;
/**
 * Above this many rows a sort's order is kept while the values refresh (rows keep their places
 * until the heading is pressed again or the row count changes): sorting a few hundred thousand
 * rows on every refresh would freeze the view.
 */
const resortUpTo = 10_000;

/** The rows in `sort`'s order; a large table reuses the order taken when the sort was chosen. */
function useSorted<R extends Row>(rows: R[], sort: Sort): R[] {
  const kept = useRef<{ sort: Sort; count: number; order: Uint32Array } | null>(null);
  return useMemo(() => {
    if (!sort) return rows;
    const last = kept.current;
    let order: Uint32Array;
    if (rows.length > resortUpTo && last && last.sort === sort && last.count === rows.length) order = last.order;
    else order = sortOrder(rows, sort);
    kept.current = { sort, count: rows.length, order };
    return Array.from(order, (position) => rows[position]);
  }, [rows, sort]);
}

export function DataTable<R extends Row>({
  columns,
  rows,
  onRowClick,
  renderCell,
  emptyMessage = 'No data',
  label,
}: DataTableProps<R>) {
  const [sort, setSort] = useState<Sort>(null);
  const shown = useSorted(rows, sort);
  const virtual = shown.length >= virtualFrom;
  const viewRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(fallbackHeight);

  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view || !virtual) return;
    const measure = () => {
      if (view.clientHeight > 0) setHeight(view.clientHeight);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(view);
    return () => observer.disconnect();
  }, [virtual]);

  // The drawn span starts at an even row, so the striping of every other row stays put while scrolling.
  const first = virtual ? Math.max(0, Math.floor(scrollTop / virtualRowHeight) - overscan) & ~1 : 0;
  const last = virtual ? Math.min(shown.length, Math.ceil((scrollTop + height) / virtualRowHeight) + overscan) : shown.length;

  const toggleSort = (key: string) =>
    setSort((current) => (current?.key === key ? { key, ascending: !current.ascending } : { key, ascending: true }));

  // Rows with an action are reached with Tab and the arrow keys and acted on with Enter or Space;
  // keys meant for a control inside the row stay that control's.
  const rowKeys = (row: R) => (event: KeyboardEvent<HTMLTableRowElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onRowClick?.(row);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      const next = event.key === 'ArrowDown' ? event.currentTarget.nextElementSibling : event.currentTarget.previousElementSibling;
      if (next instanceof HTMLElement) {
        event.preventDefault();
        next.focus();
      }
    }
  };

  const headingKeys = (key: string) => (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    toggleSort(key);
  };

  const copy = (value: unknown) => {
    platform.writeClipboard(cellText(value)).catch(() => {});
  };

  const renderRow = (row: R, position: number) => (
    <tr
      key={position}
      aria-rowindex={virtual ? position + 2 : undefined}
      className={onRowClick ? 'clickable' : undefined}
      tabIndex={onRowClick ? 0 : undefined}
      onClick={onRowClick ? () => onRowClick(row) : undefined}
      onKeyDown={onRowClick ? rowKeys(row) : undefined}
    >
      {columns.map((column) => (
        <td key={column.key} title="Double-click to copy" onDoubleClick={() => copy(row[column.key])}>
          {renderCell ? renderCell(column.key, row, position) : cellText(row[column.key])}
        </td>
      ))}
    </tr>
  );

  const drawn = first === 0 && last === shown.length ? shown : shown.slice(first, last);
  return (
    <div
      ref={viewRef}
      className={virtual ? 'data-table virtual' : 'data-table'}
      onScroll={virtual ? (event) => setScrollTop(event.currentTarget.scrollTop) : undefined}
    >
      <table aria-label={label} aria-rowcount={virtual ? shown.length + 1 : undefined}>
        <thead>
          <tr>
            {columns.map((column) => {
              const sorted = sort?.key === column.key;
              return (
                <th
                  key={column.key}
                  style={column.width ? { width: column.width } : undefined}
                  aria-sort={sorted ? (sort.ascending ? 'ascending' : 'descending') : undefined}
                  tabIndex={0}
                  title={`Sort by ${column.label}`}
                  onClick={() => toggleSort(column.key)}
                  onKeyDown={headingKeys(column.key)}
                >
                  {column.label}
                  {sorted && <span className="sort-arrow">{sort.ascending ? '▲' : '▼'}</span>}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td className="data-table-empty" colSpan={columns.length}>
                {emptyMessage}
              </td>
            </tr>
          ) : (
            <>
              {virtual && <tr className="data-table-spacer" aria-hidden="true" style={{ height: first * virtualRowHeight }} />}
              {drawn.map((row, offset) => renderRow(row, first + offset))}
              {virtual && (
                <tr className="data-table-spacer" aria-hidden="true" style={{ height: (shown.length - last) * virtualRowHeight }} />
              )}
            </>
          )}
        </tbody>
      </table>
    </div>
  );
}
