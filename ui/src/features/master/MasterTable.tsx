import { useCallback, useRef, useState } from 'react';
import { DataTable } from '../../shared/table/DataTable';
import { pointColumns, type PointRow } from './points';
import type { MasterSession } from './useMasterSession';
import { WriteDialog } from './WriteDialog';
import { initialValueText } from './write';
import './master.css';

export interface MasterTableProps {
  session: MasterSession;
  /** Names that have a trend series. */
  trended: ReadonlySet<string>;
  onToggleTrend: (name: string) => void;
}

interface OpenDialog {
  name: string;
  initialValue: string;
  /** Tells one opening from the next, so a write that ends late closes only its own dialog. */
  serial: number;
}

export function MasterTable({ session, trended, onToggleTrend }: MasterTableProps) {
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const serial = useRef(0);
  const { write } = session;

  const open = useCallback((row: PointRow) => {
    setDialog({ name: row.name, initialValue: initialValueText(row.value), serial: ++serial.current });
  }, []);

  const renderCell = (key: string, row: PointRow) => {
    if (key === 'value' && session.stale && session.values.length > 0) {
      // Read before the link was lost: kept for reference, and marked as no longer current.
      return (
        <>
          <span className="stale-value">{row.value}</span>
          <span className="stale-mark">stale</span>
        </>
      );
    }
    if (key !== 'trend') return String(row[key] ?? '');
    const on = trended.has(row.name);
    return (
      <button
        type="button"
        className={on ? 'trend-toggle on' : 'trend-toggle'}
        onClick={(e) => {
          e.stopPropagation();
          onToggleTrend(row.name);
        }}
      >
        {on ? 'Remove' : 'Add'}
      </button>
    );
  };

  const current = dialog;
  return (
    <>
      <DataTable columns={pointColumns} rows={session.rows} onRowClick={open} renderCell={renderCell} label="Master points" />
      {current && (
        <WriteDialog
          key={current.serial}
          name={current.name}
          initialValue={current.initialValue}
          onWrite={(text, type) => write(current.name, text, type)}
          onClose={() => setDialog((d) => (d?.serial === current.serial ? null : d))}
        />
      )}
    </>
  );
}
