import { fixed } from '../../shared/format/time';
import type { OutstationEvent } from '../../shared/bridge';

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
}

export const initialSettings: ServerSettings = {
  port: 20000,
  masterAddress: 1,
  outstationAddress: 10,
  analogCount: 10,
  binaryCount: 10,
  counterCount: 4,
  bindAddr: '0.0.0.0',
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

export interface PointTableRow extends Record<string, unknown> {
  index: number;
  type: 'Analog' | 'Binary' | 'Counter';
  value: string;
}

export const onlineText = (value: number | boolean | null) =>
  (typeof value === 'boolean' ? value : (value ?? 0) >= 0.5) ? 'Online' : 'Offline';

export function pointRows(analog: Array<number | null>, binary: boolean[], counters: Array<number | null>): PointTableRow[] {
  return [
    ...analog.map((v, index): PointTableRow => ({ index, type: 'Analog', value: fixed(v, 3) })),
    ...binary.map((v, index): PointTableRow => ({ index, type: 'Binary', value: onlineText(v) })),
    ...counters.map((v, index): PointTableRow => ({ index, type: 'Counter', value: fixed(v, 0) })),
  ];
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
