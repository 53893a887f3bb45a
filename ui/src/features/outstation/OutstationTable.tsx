import { useMemo } from 'react';
import type { SimDnp3Profile } from '../../shared/bridge';
import { DataTable, type Column } from '../../shared/table/DataTable';
import { pointRows, templatePointNames } from './points';
import type { OutstationServer } from './useOutstationServer';

const columns: Column[] = [
  { key: 'index', label: 'Index', width: 60 },
  { key: 'type', label: 'Type', width: 80 },
  { key: 'name', label: 'Name', width: 180 },
  { key: 'value', label: 'Value' },
  { key: 'unit', label: 'Unit', width: 70 },
];

export interface OutstationTableProps {
  server: OutstationServer;
  /** The device template chosen, whose names and units the points take. */
  template?: SimDnp3Profile | null;
}

export function OutstationTable({ server, template }: OutstationTableProps) {
  const names = useMemo(() => templatePointNames(template), [template]);
  const rows = useMemo(
    () => pointRows(server.analog, server.binary, server.counters, names),
    [server.analog, server.binary, server.counters, names],
  );
  if (!server.running) {
    return <div className="area-message">Configure and start the outstation server to view points</div>;
  }
  return <DataTable columns={columns} rows={rows} label="Outstation points" />;
}
