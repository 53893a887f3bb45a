import { fixed } from '../../shared/format/time';
import type { OutstationEvent, SimDnp3Profile, WireProfile } from '../../shared/bridge';
import { addressRule, countRule, numberProblem, portRule, type NumberRule } from '../../shared/form/numbers';

export const refreshMs = 500;
export const shownEventCount = 20;

export interface ServerSettings {
  port: number;
  masterAddress: number;
  outstationAddress: number;
  analogCount: number;
  binaryCount: number;
  counterCount: number;
  bindAddr: string;
  profile: WireProfile;
}

export type NumberSetting = Exclude<keyof ServerSettings, 'bindAddr' | 'profile'>;

/** Each number setting with its label and the rule its value must keep. */
export const numberSettings: Readonly<Record<NumberSetting, { label: string; rule: NumberRule }>> = {
  port: { label: 'TCP Port', rule: portRule },
  masterAddress: { label: 'Master Addr', rule: addressRule },
  outstationAddress: { label: 'Outstation Addr', rule: addressRule },
  analogCount: { label: 'Analog Points', rule: countRule },
  binaryCount: { label: 'Binary Points', rule: countRule },
  counterCount: { label: 'Counters', rule: countRule },
};

/** The settings whose values may not be sent. */
export function settingProblems(settings: ServerSettings): NumberSetting[] {
  return (Object.keys(numberSettings) as NumberSetting[]).filter(
    (key) => numberProblem(settings[key], numberSettings[key].rule) !== null,
  );
}

export const initialSettings: ServerSettings = {
  port: 20000,
  masterAddress: 1,
  outstationAddress: 10,
  analogCount: 10,
  binaryCount: 10,
  counterCount: 4,
  bindAddr: '0.0.0.0',
  profile: 'tavrin',
};

/** How many points of each kind something needs; counts below a need are raised to it. */
export interface PointNeeds {
  analog: number;
  binary: number;
  counter: number;
}

export function raisedCounts(settings: ServerSettings, needs: PointNeeds): ServerSettings {
  return {
    ...settings,
    analogCount: Math.max(settings.analogCount, needs.analog),
    binaryCount: Math.max(settings.binaryCount, needs.binary),
    counterCount: Math.max(settings.counterCount, needs.counter),
  };
}

export type PointType = 'Analog' | 'Binary' | 'Counter';

export interface PointTableRow extends Record<string, unknown> {
  index: number;
  type: PointType;
  /** The template's name for the point; empty where no template names it. */
  name: string;
  value: string;
  unit: string;
}

export const onlineText = (value: number | boolean | null) =>
  (typeof value === 'boolean' ? value : (value ?? 0) >= 0.5) ? 'Online' : 'Offline';

/** What a template calls each point, by type and index. */
export type PointNames = Record<PointType, Map<number, { name: string; unit: string }>>;

/**
 * The names and units a template gives the outstation's points, sorted into the types the
 * outstation keeps: boolean points are binary inputs, group 20 counters, the rest analog inputs.
 */
export function templatePointNames(template: SimDnp3Profile | null | undefined): PointNames {
  const names: PointNames = { Analog: new Map(), Binary: new Map(), Counter: new Map() };
  for (const point of template?.points ?? []) {
    const type: PointType = point.isBool ? 'Binary' : point.group === 20 ? 'Counter' : 'Analog';
    if (!names[type].has(point.index)) names[type].set(point.index, { name: String(point.label ?? ''), unit: String(point.unit ?? '') });
  }
  return names;
}

const noNames = templatePointNames(null);

/** The rows of one refresh, kept so the next can reuse those whose values did not change. */
export interface PointRowsCache {
  analog: Array<number | null>;
  binary: boolean[];
  counters: Array<number | null>;
  names: PointNames;
  rows: PointTableRow[];
}

/**
 * The table's rows: analog, binary, then counter points, each numbered by its position. A row whose
 * value and name are those of `previous` is that row again, so a refresh of a large outstation,
 * where few values move, formats only the ones that did.
 */
export function pointRows(
  analog: Array<number | null>,
  binary: boolean[],
  counters: Array<number | null>,
  names: PointNames = noNames,
  previous: PointRowsCache | null = null,
): PointTableRow[] {
  const rows: PointTableRow[] = new Array(analog.length + binary.length + counters.length);
  const reuse = previous !== null && previous.names === names ? previous : null;
  let at = 0;
  const fill = <V>(type: PointType, values: V[], before: V[] | undefined, offset: number, text: (v: V) => string) => {
    for (let index = 0; index < values.length; index++) {
      const value = values[index];
      if (reuse && before && index < before.length && Object.is(before[index], value)) {
        rows[at++] = reuse.rows[offset + index];
        continue;
      }
      const named = names[type].get(index);
      rows[at++] = { index, type, name: named?.name ?? '', value: text(value), unit: named?.unit ?? '' };
    }
  };
  fill('Analog', analog, reuse?.analog, 0, (v) => fixed(v, 3));
  fill('Binary', binary, reuse?.binary, reuse ? reuse.analog.length : 0, onlineText);
  fill('Counter', counters, reuse?.counters, reuse ? reuse.analog.length + reuse.binary.length : 0, (v) => fixed(v, 0));
  return rows;
}

/** The value of a buffered event as the event list shows it. */
export function eventValueText(event: OutstationEvent): string {
  if (event.group === 1) return onlineText(event.value);
  if (event.group === 20) return fixed(event.value, 0);
  return fixed(event.value, 3);
}

/**
 * The object variation the outstation reports each group's events in (the same variation as the
 * group's static values in this dialect): binary inputs with flags, analog inputs as floats, counters
 * as 32 bits.
 */
export const eventVariation: Readonly<Record<number, number>> = { 1: 2, 20: 1, 30: 4 };

/** "G30V4 idx3": the object and the point of a buffered event, as the decoded response names them. */
export function eventPointText(event: OutstationEvent): string {
  const variation = eventVariation[event.group];
  return `G${event.group}V${variation ?? '?'} idx${event.index}`;
}
