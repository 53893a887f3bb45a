import type { TraceField, TraceFrame } from '../../shared/bridge';

/** A field's place in a frame's tree: the child positions from the top level down. */
export type FieldPath = readonly number[];

export const pathKey = (path: FieldPath): string => path.join('.');

export function fieldAt(fields: readonly TraceField[], path: FieldPath): TraceField | null {
  let level = fields;
  let field: TraceField | null = null;
  for (const position of path) {
    field = level[position] ?? null;
    if (!field) return null;
    level = field.children;
  }
  return field;
}

/** Every field with its path, in the order the tree shows them (parents before children). */
export function walkFields(fields: readonly TraceField[], visit: (field: TraceField, path: number[]) => void): void {
  const walk = (level: readonly TraceField[], prefix: number[]) =>
    level.forEach((field, position) => {
      const path = [...prefix, position];
      visit(field, path);
      walk(field.children, path);
    });
  walk(fields, []);
}

const covers = (field: TraceField, offset: number) =>
  field.ranges.some(([start, length]) => offset >= start && offset < start + length);

/**
 * The octets a field stands for: its own ranges, or, for a group that names none of its own, those of
 * everything below it, so choosing "Link" still shows the whole link header.
 */
export function fieldOctets(field: TraceField): Set<number> {
  const octets = new Set<number>();
  const add = (f: TraceField) => {
    for (const [start, length] of f.ranges) for (let i = start; i < start + length; i++) octets.add(i);
  };
  add(field);
  if (octets.size === 0) walkFields(field.children, (child) => add(child));
  return octets;
}

/** The deepest field whose own ranges cover the octet; the first in tree order among equals. */
export function deepestFieldAt(fields: readonly TraceField[], offset: number): number[] | null {
  let best: number[] | null = null;
  walkFields(fields, (field, path) => {
    if (covers(field, offset) && (best === null || path.length > best.length)) best = path;
  });
  return best;
}

/** The octets of every check block whose check octets did not match. */
export function failedCheckOctets(fields: readonly TraceField[]): Set<number> {
  const octets = new Set<number>();
  walkFields(fields, (field) => {
    if (field.ok === false) for (const i of fieldOctets(field)) octets.add(i);
  });
  return octets;
}

/** The paths of every field that has children, for a tree that starts fully open. */
export function parentKeys(fields: readonly TraceField[]): string[] {
  const keys: string[] = [];
  walkFields(fields, (field, path) => {
    if (field.children.length > 0) keys.push(pathKey(path));
  });
  return keys;
}

/** The hex text's octets; a stray odd digit at the end is left out. */
export function octetsOf(hex: string): number[] {
  const octets: number[] = [];
  for (let i = 0; i + 1 < hex.length; i += 2) octets.push(parseInt(hex.slice(i, i + 2), 16));
  return octets;
}

export const octetsPerRow = 16;

export const hexOctet = (value: number) => value.toString(16).padStart(2, '0');

/** The printable form of an octet in the dump's text column. */
export const printable = (value: number) => (value >= 0x20 && value < 0x7f ? String.fromCharCode(value) : '.');

const two = (n: number) => String(n).padStart(2, '0');

/** Local time of day with microseconds: HH:MM:SS.uuuuuu. */
export function frameTime(timeUs: number): string {
  const ms = Math.floor(timeUs / 1000);
  const d = new Date(ms);
  const micros = ((timeUs % 1_000_000) + 1_000_000) % 1_000_000;
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(micros).padStart(6, '0')}`;
}

export const endLabel: Record<TraceFrame['end'], string> = { master: 'Master', outstation: 'Outstation' };
export const dirLabel: Record<TraceFrame['dir'], string> = { tx: 'TX', rx: 'RX' };

/** The text a filter looks in: summary, end, direction and peer, in lower case. */
export function searchText(frame: TraceFrame): string {
  return `${frame.summary}\n${frame.end}\n${frame.dir}\n${frame.peer}\n${frame.error ?? ''}`.toLowerCase();
}

export interface FrameQuery {
  text: string;
  /** The query as octets ("05 64", "0x0564", "05:64" → "0564"), when it reads as whole octets. */
  hex: string | null;
}

export function frameQuery(input: string): FrameQuery {
  const text = input.trim().toLowerCase();
  const digits = text.replace(/^0x/, '').replace(/[\s:-]/g, '');
  const hex = digits.length > 0 && digits.length % 2 === 0 && /^[0-9a-f]+$/.test(digits) ? digits : null;
  return { text, hex };
}

/** Whether the octets hold `hex` starting on an octet boundary. */
function holdsOctets(octets: string, hex: string): boolean {
  for (let at = octets.indexOf(hex); at >= 0; at = octets.indexOf(hex, at + 1)) {
    if (at % 2 === 0) return true;
  }
  return false;
}

export function frameMatches(search: string, octets: string, query: FrameQuery): boolean {
  if (query.text === '') return true;
  return search.includes(query.text) || (query.hex !== null && holdsOctets(octets, query.hex));
}

/** Which frames the time filter lets through. */
export type TimeFilter =
  | { kind: 'any' }
  /** Frames up to `seconds` before the newest frame of the list, so a paused list keeps its view. */
  | { kind: 'last'; seconds: number }
  /** Frames from one marked frame's time to another's, both included; a missing mark leaves that end open. */
  | { kind: 'between'; from: FrameMark | null; to: FrameMark | null };

export interface FrameMark {
  id: number;
  timeUs: number;
}

export const anyTime: TimeFilter = { kind: 'any' };

/**
 * The test a frame's time must pass, given the newest time in the list; null when every frame passes.
 */
export function timeTest(filter: TimeFilter, newestUs: number | null): ((timeUs: number) => boolean) | null {
  if (filter.kind === 'last') {
    if (newestUs === null || !(filter.seconds > 0)) return null;
    const from = newestUs - filter.seconds * 1_000_000;
    return (t) => t >= from;
  }
  if (filter.kind === 'between') {
    const ends = [filter.from?.timeUs, filter.to?.timeUs];
    if (ends[0] === undefined && ends[1] === undefined) return null;
    // Marked in either order, the earlier mark is the start.
    const [low, high] =
      ends[0] !== undefined && ends[1] !== undefined ? [Math.min(ends[0], ends[1]), Math.max(ends[0], ends[1])] : ends;
    return (t) => (low === undefined || t >= low) && (high === undefined || t <= high);
  }
  return null;
}

/** A base64 text's octets. */
export function base64Octets(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const octets = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) octets[i] = binary.charCodeAt(i);
  return octets;
}
