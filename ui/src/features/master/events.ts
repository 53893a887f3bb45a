import type { DevicePoint, Dnp3Value, PointTypeName } from '../../shared/bridge';
import { isoLocal } from '../../shared/format/time';
import { deviceValueText, flagWords, pointKey, pointTypeOfGroup } from './devicePoints';

/** The events kept; older ones make room for newer. */
export const eventLimit = 1000;

/** One change the device reported, through a class scan or unsolicited. */
export interface DeviceEvent {
  /** Increasing through the run, newest highest. */
  id: number;
  /** When the master received it (ms since the epoch). */
  receivedAt: number;
  /** The point's own time, where the device sent one. */
  time: number | null;
  type: PointTypeName;
  index: number;
  /** The name the point went by when the event came; a table may know a better one by `pointKey`. */
  name: string;
  value: number | null;
  flags: number | null;
  /** The class scanned, or `unsolicited`. */
  source: 1 | 2 | 3 | 'unsolicited' | 'poll';
}

export type NewEvent = Omit<DeviceEvent, 'id'>;

/**
 * The events of a class scan's answer; values for points of no known type are left out. A value
 * under a tag without a name (a point the scan did not ask about) is named by `names`.
 */
export function scanEvents(
  values: readonly Dnp3Value[],
  eventClass: 1 | 2 | 3,
  receivedAt: number,
  names: (key: string) => string = () => '',
): NewEvent[] {
  const events: NewEvent[] = [];
  for (const v of values) {
    const type = v?.point ? pointTypeOfGroup(v.point.group) : null;
    if (!type) continue;
    events.push({
      receivedAt,
      time: v.time ?? null,
      type,
      index: v.point.index,
      name: v.point.name || names(pointKey(type, v.point.index)),
      value: typeof v.value === 'number' ? v.value : null,
      flags: v.flags ?? null,
      source: eventClass,
    });
  }
  return events;
}

/** The events of an unsolicited response (or of a poll's answer), named where a name is known. */
export function unsolicitedEvents(
  points: readonly DevicePoint[],
  names: (key: string) => string,
  receivedAt: number,
  source: 'unsolicited' | 'poll' = 'unsolicited',
): NewEvent[] {
  return points
    .filter((p) => p && typeof p.type === 'string')
    .map((p) => ({
      receivedAt,
      time: p.time,
      type: p.type,
      index: p.index,
      name: names(pointKey(p.type, p.index)),
      value: p.value,
      flags: p.flags,
      source,
    }));
}

/** The list with `incoming` added: newest first (the last of a batch on top), at most `limit`. */
export function withEvents(list: readonly DeviceEvent[], incoming: readonly NewEvent[], firstId: number, limit = eventLimit): DeviceEvent[] {
  const added = incoming.map((e, i) => ({ ...e, id: firstId + i })).reverse();
  return [...added, ...list].slice(0, limit);
}

export const sourceText = (source: DeviceEvent['source']) =>
  source === 'unsolicited' ? 'Unsolicited' : source === 'poll' ? 'Integrity poll' : `Class ${source}`;

/** The time an event shows: its own, else when it arrived. */
export const eventTime = (e: DeviceEvent) => e.time ?? e.receivedAt;

const csvField = (text: string) => (/[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);

/** The events as CSV, newest first as listed, times in ISO 8601 with their offset; `nameOf` names each point. */
export function eventsCsv(events: readonly DeviceEvent[], nameOf: (e: DeviceEvent) => string = (e) => e.name): string {
  const lines = ['time,received,point,type,index,value,flags,class'];
  for (const e of events) {
    lines.push(
      [
        e.time === null ? '' : isoLocal(e.time),
        isoLocal(e.receivedAt),
        nameOf(e),
        e.type,
        String(e.index),
        deviceValueText(e.type, e.value),
        flagWords(e.type, e.flags),
        sourceText(e.source),
      ]
        .map(csvField)
        .join(','),
    );
  }
  return lines.join('\n') + '\n';
}
