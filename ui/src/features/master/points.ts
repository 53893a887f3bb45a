import type { Dnp3Point, Dnp3Value } from '../../shared/bridge';
import type { Column } from '../../shared/table/DataTable';

/** The points the master polls by default, in this order. */
export const monitoredPoints: readonly Dnp3Point[] = [
  { name: 'Voltage', group: 30, variation: 4, index: 0 },
  { name: 'Current', group: 30, variation: 4, index: 1 },
  { name: 'Frequency', group: 30, variation: 4, index: 2 },
  { name: 'BreakerStatus', group: 1, variation: 2, index: 0 },
  { name: 'Power', group: 30, variation: 4, index: 3 },
];

/** Whether two point lists name the same points in the same order. */
export function samePoints(a: readonly Dnp3Point[], b: readonly Dnp3Point[]): boolean {
  return (
    a.length === b.length &&
    a.every((p, i) => p.name === b[i].name && p.group === b[i].group && p.variation === b[i].variation && p.index === b[i].index)
  );
}

export interface PointRow {
  name: string;
  group: number;
  variation: number;
  index: number;
  value: string;
  [key: string]: unknown;
}

/** The value column before the first read and after a disconnect. */
export const notReadText = '—';
/** The value column of a point the read found no value for. */
export const noValueText = '-';

export const pointColumns: Column[] = [
  { key: 'name', label: 'Name', width: 120 },
  { key: 'group', label: 'Group', width: 60 },
  { key: 'variation', label: 'Var', width: 60 },
  { key: 'index', label: 'Index', width: 60 },
  { key: 'value', label: 'Value' },
  { key: 'trend', label: 'Trend', width: 60 },
];

/**
 * The table's rows: one per read value in the values' order, or the monitored points with the
 * not-read mark while there are none. A value without its point record borrows the monitored
 * point at its position.
 */
export function pointRows(values: readonly Dnp3Value[], monitored: readonly Dnp3Point[] = monitoredPoints): PointRow[] {
  if (values.length === 0) {
    return monitored.map((p) => ({ ...pointFields(p), value: notReadText }));
  }
  return values.map((v, position) => ({
    ...pointFields(v?.point ?? monitored[position]),
    value: typeof v?.value === 'number' && Number.isFinite(v.value) ? v.value.toFixed(2) : noValueText,
  }));
}

function pointFields(point: Dnp3Point | undefined) {
  return {
    name: point?.name ?? '',
    group: point?.group ?? 0,
    variation: point?.variation ?? 0,
    index: point?.index ?? 0,
  };
}
