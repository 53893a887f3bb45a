import type { DevicePoint, Dnp3Point, PointTypeName } from '../../shared/bridge';
import { clockTime, clockTimeMillis, localDate } from '../../shared/format/time';
import type { Column } from '../../shared/table/DataTable';

/** The point types in the order the device table groups them, with their labels and the group a tag of the type names. */
export const pointTypes: readonly { type: PointTypeName; label: string; short: string; group: number }[] = [
  { type: 'binary_input', label: 'Binary inputs', short: 'BI', group: 1 },
  { type: 'double_bit_input', label: 'Double-bit inputs', short: 'DBI', group: 3 },
  { type: 'binary_output', label: 'Binary outputs', short: 'BO', group: 10 },
  { type: 'counter', label: 'Counters', short: 'CTR', group: 20 },
  { type: 'frozen_counter', label: 'Frozen counters', short: 'FCTR', group: 21 },
  { type: 'analog_input', label: 'Analog inputs', short: 'AI', group: 30 },
  { type: 'analog_output', label: 'Analog outputs', short: 'AO', group: 40 },
];

const typeInfo = new Map(pointTypes.map((t, order) => [t.type, { ...t, order }]));

// Static groups, their event groups and their command groups all name one type of point.
const typeOfGroup = new Map<number, PointTypeName>([
  [1, 'binary_input'],
  [2, 'binary_input'],
  [3, 'double_bit_input'],
  [4, 'double_bit_input'],
  [10, 'binary_output'],
  [11, 'binary_output'],
  [12, 'binary_output'],
  [20, 'counter'],
  [22, 'counter'],
  [21, 'frozen_counter'],
  [23, 'frozen_counter'],
  [30, 'analog_input'],
  [32, 'analog_input'],
  [40, 'analog_output'],
  [41, 'analog_output'],
  [42, 'analog_output'],
]);

/** The type of point an object group carries; null for groups that carry none. */
export function pointTypeOfGroup(group: number): PointTypeName | null {
  return typeOfGroup.get(group) ?? null;
}

export const pointKey = (type: PointTypeName, index: number) => `${type}:${index}`;

/** The key of the device point a tag names, or null when its group names no point type. */
export function tagKey(tag: Dnp3Point): string | null {
  const type = pointTypeOfGroup(tag.group);
  return type === null ? null : pointKey(type, tag.index);
}

// The flag octet: five bits every point type shares, then bits whose meaning depends on the type.
// The state bits of binary points are the value itself and are not repeated as words.
const commonFlags: readonly [number, string][] = [
  [0x01, 'ONLINE'],
  [0x02, 'RESTART'],
  [0x04, 'COMM_LOST'],
  [0x08, 'REMOTE_FORCED'],
  [0x10, 'LOCAL_FORCED'],
];
const typeFlags: Record<PointTypeName, readonly [number, string][]> = {
  binary_input: [[0x20, 'CHATTER_FILTER']],
  double_bit_input: [[0x20, 'CHATTER_FILTER']],
  binary_output: [],
  counter: [
    [0x20, 'ROLLOVER'],
    [0x40, 'DISCONTINUITY'],
  ],
  frozen_counter: [
    [0x20, 'ROLLOVER'],
    [0x40, 'DISCONTINUITY'],
  ],
  analog_input: [
    [0x20, 'OVER_RANGE'],
    [0x40, 'REFERENCE_ERR'],
  ],
  analog_output: [
    [0x20, 'OVER_RANGE'],
    [0x40, 'REFERENCE_ERR'],
  ],
};

/** The flag octet as short words ("ONLINE RESTART"); "—" where the device sent none, "OFFLINE" for an octet without ONLINE. */
export function flagWords(type: PointTypeName, flags: number | null | undefined): string {
  if (flags === null || flags === undefined) return '—';
  const words = [...commonFlags, ...typeFlags[type]].filter(([bit]) => (flags & bit) !== 0).map(([, word]) => word);
  if ((flags & 0x01) === 0) words.unshift('OFFLINE');
  return words.join(' ');
}

const doubleBitStates = ['INTERMEDIATE', 'OFF', 'ON', 'INDETERMINATE'];

/** A value as the device table shows it: binary states as words, numbers as they came. */
export function deviceValueText(type: PointTypeName, value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '-';
  if (type === 'binary_input' || type === 'binary_output') return value !== 0 ? 'ON' : 'OFF';
  if (type === 'double_bit_input') return doubleBitStates[value] ?? String(value);
  return Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(7)));
}

/** A point's own time: the time of day, with the date when it is not today's. */
export function pointTimeText(ms: number | null | undefined, now: number): string {
  if (ms === null || ms === undefined) return '—';
  const time = clockTimeMillis(ms);
  return localDate(ms) === localDate(now) ? time : `${localDate(ms)} ${time}`;
}

/** The name a point goes by where nobody has named it: its type's short name and its index ("AI 3"). */
export function defaultPointName(type: PointTypeName, index: number): string {
  return `${typeInfo.get(type)?.short ?? type} ${index}`;
}

/** The tag that reads a device point: its type's static group, and the variation it came in where it came in that group. */
export function tagOf(point: DevicePoint, name: string): Dnp3Point {
  const group = typeInfo.get(point.type)?.group ?? point.group;
  return { name, group, variation: point.group === group ? point.variation : 0, index: point.index };
}

/** What the table remembers of a point between reads: its last value and flags, and when they last changed. */
export interface KnownPoint {
  point: DevicePoint;
  /** When the value or the flags last changed (ms since the epoch); the first sighting counts as none. */
  changedAt: number | null;
}

export type KnownPoints = ReadonlyMap<string, KnownPoint>;

/**
 * The points after a read at `now`: every point of the answer, with its change time moved on where
 * its value or flags differ from the last read. Points the answer no longer holds are kept, so a
 * device that reports only some of its points does not make the others vanish.
 */
export function mergeRead(known: KnownPoints, read: readonly DevicePoint[], now: number): Map<string, KnownPoint> {
  const next = new Map(known);
  for (const point of read) {
    if (!point || !typeInfo.has(point.type)) continue;
    const key = pointKey(point.type, point.index);
    const before = next.get(key);
    const changed = before !== undefined && (!Object.is(before.point.value, point.value) || before.point.flags !== point.flags);
    next.set(key, { point, changedAt: changed ? now : (before?.changedAt ?? null) });
  }
  return next;
}

export interface DeviceRow {
  key: string;
  type: string;
  index: number;
  name: string;
  value: string;
  flags: string;
  time: string;
  changed: string;
  /** When the value last changed, for the highlight; null before any change. */
  changedAt: number | null;
  pointType: PointTypeName;
  [key: string]: unknown;
}

export const deviceColumns: Column[] = [
  { key: 'type', label: 'Type', width: 60 },
  { key: 'index', label: 'Index', width: 56 },
  { key: 'name', label: 'Name', width: 130 },
  { key: 'value', label: 'Value', width: 110 },
  { key: 'flags', label: 'Flags', width: 170 },
  { key: 'time', label: 'Point Time', width: 110 },
  { key: 'changed', label: 'Changed', width: 80 },
  { key: 'monitor', label: 'Monitor', width: 76 },
  { key: 'trend', label: 'Trend', width: 60 },
];

/** The rows of the device table, by type in the table's order, then by index; `only` keeps one type. */
export function deviceRows(
  known: KnownPoints,
  names: ReadonlyMap<string, string>,
  now: number,
  only: PointTypeName | null = null,
): DeviceRow[] {
  const rows: DeviceRow[] = [];
  for (const [key, { point, changedAt }] of known) {
    if (only !== null && point.type !== only) continue;
    rows.push({
      key,
      type: typeInfo.get(point.type)?.short ?? point.type,
      index: point.index,
      name: names.get(key) ?? '',
      value: deviceValueText(point.type, point.value),
      flags: flagWords(point.type, point.flags),
      time: pointTimeText(point.time, now),
      changed: changedAt === null ? '—' : clockTime(changedAt),
      changedAt,
      pointType: point.type,
    });
  }
  const order = (row: DeviceRow) => typeInfo.get(row.pointType)?.order ?? 99;
  return rows.sort((a, b) => order(a) - order(b) || a.index - b.index);
}

/** How many points of each type are known, in the table's order, leaving out types with none. */
export function typeCounts(known: KnownPoints): { type: PointTypeName; label: string; count: number }[] {
  const counts = new Map<PointTypeName, number>();
  for (const { point } of known.values()) counts.set(point.type, (counts.get(point.type) ?? 0) + 1);
  return pointTypes.filter((t) => counts.has(t.type)).map((t) => ({ type: t.type, label: t.label, count: counts.get(t.type)! }));
}

/** Point names by point key from labelled points (a device template's), the first label of a point winning. */
export function namesByKey(points: readonly { label: string; group: number; index: number }[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const p of points) {
    const type = pointTypeOfGroup(p.group);
    if (type === null) continue;
    const key = pointKey(type, p.index);
    if (!names.has(key)) names.set(key, p.label);
  }
  return names;
}
