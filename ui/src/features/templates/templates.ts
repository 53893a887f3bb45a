import type { SimDnp3PointDef, SimDnp3Profile } from '../../shared/bridge';
import { readStoredList } from '../../shared/platform';
import { builtInTemplates } from './builtIn';

export const customTemplatesKey = 'dnp3-tavrin-custom-templates';
export const liveValuesMs = 500;
export const tickChoices = [
  { ms: 500, label: '0.5s' },
  { ms: 1000, label: '1s' },
  { ms: 2000, label: '2s' },
  { ms: 5000, label: '5s' },
] as const;
export const initialTickMs = 1000;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * The stored custom templates. An entry the panel could not show (not an object, no text `id` or
 * `name`, `points` not a list of objects) is left out rather than breaking the panel; every other
 * entry is kept exactly as stored and sent to the back end as it is.
 */
export function readCustomTemplates(): SimDnp3Profile[] {
  return readStoredList(customTemplatesKey).filter(
    (t): t is SimDnp3Profile =>
      isRecord(t) &&
      typeof t.id === 'string' &&
      typeof t.name === 'string' &&
      Array.isArray(t.points) &&
      t.points.every(isRecord),
  );
}

/** The built-in template of this `id`, as the back end knows it too (a station file names it). */
export function builtInTemplate(id: string): SimDnp3Profile | undefined {
  return builtInTemplates.find((t) => t.id === id);
}

/** Built-in templates first: a custom one that reuses a built-in `id` cannot be chosen. */
export function findTemplate(id: string, custom: readonly SimDnp3Profile[]): SimDnp3Profile | undefined {
  return builtInTemplates.find((t) => t.id === id) ?? custom.find((t) => t.id === id);
}

export interface PointNeeds {
  analog: number;
  binary: number;
  counter: number;
}

const highestIndex = (points: SimDnp3PointDef[]) => Math.max(...points.map((p) => p.index));

/** The outstation point counts a template needs. */
export function templateNeeds(template: SimDnp3Profile): PointNeeds {
  const analog = template.points.filter((p) => !p.isBool && p.group !== 20);
  const binary = template.points.filter((p) => p.isBool);
  const counter = template.points.filter((p) => p.group === 20);
  return {
    analog: analog.length ? highestIndex(analog) + 1 : 0,
    binary: binary.length ? highestIndex(binary) + 1 : 1,
    counter: counter.length ? highestIndex(counter) + 1 : 1,
  };
}

const defaultDecimals = 2;

/** The text a point's value is shown as in the live list and offered to the trend. */
export function pointValueText(point: SimDnp3PointDef, value: number | null): string {
  if (point.isBool) return (value ?? 0) >= 0.5 ? 'Online' : 'Offline';
  // Stored templates may carry any number here; one the number formatter refuses gets the default.
  const d = point.decimals;
  const decimals = Number.isInteger(d) && d! >= 0 && d! <= 100 ? d! : defaultDecimals;
  const text = value === null ? 'NaN' : value.toFixed(decimals);
  return point.unit ? `${text} ${point.unit}` : text;
}

/** The value at each point's position, or its `base` where there is none. */
export function liveValueAt(point: SimDnp3PointDef, position: number, liveValues: Array<number | null>) {
  return position < liveValues.length ? liveValues[position] : point.base;
}

export interface TemplateRow {
  name: string;
  group: number;
  variation: number;
  index: number;
  value: string;
}

export function templateRows(template: SimDnp3Profile, liveValues: Array<number | null>): TemplateRow[] {
  return template.points.map((p, i) => ({
    name: p.label,
    group: p.group,
    variation: p.variation,
    index: p.index,
    value: pointValueText(p, liveValueAt(p, i, liveValues)),
  }));
}
