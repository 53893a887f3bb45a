import { useMemo } from 'react';
import { DataTable, type Column } from '../../shared/table/DataTable';
import { pointRows } from './points';
import type { OutstationServer } from './useOutstationServer';

const columns: Column[] = [
  { key: 'index', label: 'Index', width: 60 },
  { key: 'type', label: 'Type', width: 80 },
  { key: 'value', label: 'Value' },
];

export function OutstationTable({ server }: { server: OutstationServer }) {
  const rows = useMemo(
    () => pointRows(server.analog, server.binary, server.counters),
    [server.analog, server.binary, server.counters],
  );
  if (!server.running) {
    return <div className="area-message">Configure and start the outstation server to view points</div>;
  }
  return <DataTable columns={columns} rows={rows} label="Outstation points" />;
}
