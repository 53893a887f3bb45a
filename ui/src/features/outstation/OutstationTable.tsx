import { useMemo, useRef } from 'react';
import type { SimDnp3Profile } from '../../shared/bridge';
import { DataTable, type Column } from '../../shared/table/DataTable';
import { pointRows, templatePointNames, type PointRowsCache, type PointTableRow } from './points';
import type { OutstationServer } from './useOutstationServer';

const columns: Column[] = [
  { key: 'index', label: 'Index', width: 60 },
  { key: 'type', label: 'Type', width: 80 },
  { key: 'name', label: 'Name', width: 180 },
  { key: 'value', label: 'Value' },
  { key: 'unit', label: 'Unit', width: 70 },
];

/**
 * The point table's rows, named by the chosen template. Kept by the shell while the table is not
 * shown, so switching back to it draws at once however many points there are.
 */
export function useOutstationRows(server: OutstationServer, template: SimDnp3Profile | null | undefined): PointTableRow[] {
  const names = useMemo(() => templatePointNames(template), [template]);
  const cache = useRef<PointRowsCache | null>(null);
  const { analog, binary, counters } = server;
  return useMemo(() => {
    const rows = pointRows(analog, binary, counters, names, cache.current);
    cache.current = { analog, binary, counters, names, rows };
    return rows;
  }, [analog, binary, counters, names]);
}

export interface OutstationTableProps {
  running: boolean;
  rows: PointTableRow[];
  /** The station outstation whose points these are; absent for the single outstation. */
  stationName?: string | null;
}

export function OutstationTable({ running, rows, stationName }: OutstationTableProps) {
  if (!running) {
    return <div className="area-message">Configure and start the outstation server to view points</div>;
  }
  return <DataTable columns={columns} rows={rows} label={stationName ? `Points of ${stationName}` : 'Outstation points'} />;
}
