import { useMemo, useState, type KeyboardEvent, type ReactNode } from 'react';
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

export function sortRows<R extends Row>(rows: R[], sort: Sort): R[] {
  if (!sort) return rows;
  const sign = sort.ascending ? 1 : -1;
  return [...rows].sort((a, b) => sign * collator.compare(cellText(a[sort.key]), cellText(b[sort.key])));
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
  const shown = useMemo(() => sortRows(rows, sort), [rows, sort]);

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

  return (
    <div className="data-table">
      <table aria-label={label}>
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
            shown.map((row, position) => (
              <tr
                key={position}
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
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
