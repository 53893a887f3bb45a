/** One row the trend can follow: a table row's name and its value as shown. */
export interface TrendRow {
  name: string;
  value: number | string;
}

export interface TrendPoint {
  /** Wall-clock time of the sample, milliseconds since the epoch. */
  t: number;
  v: number;
}

export interface TrendSeries {
  name: string;
  color: string;
  points: TrendPoint[];
  /** Drawn against the left value scale instead of the shared right one, so a series of another magnitude stays readable. */
  leftScale?: boolean;
  /** The unit its row's value text names ("kV" of "13.82 kV"); empty for a bare number. */
  unit?: string;
}

export const palette = ['#3b82f6', '#ef4444', '#22c55e', '#f59e0b', '#a855f7', '#ec4899', '#14b8a6', '#f97316'];

export const windowChoices = [30, 60, 300] as const;
export type TrendWindow = (typeof windowChoices)[number];
export const initialWindow: TrendWindow = 60;

export const maxPointsPerSeries = 500;
/** A series keeps this much history beyond the window. */
export const keepBeyondWindowMs = 5000;

/** "30s" below a minute, whole minutes from there: "1m", "5m". */
export function windowLabel(seconds: number): string {
  return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m`;
}

const leadingNumber = /^\s*[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?/i;

/** A row's value as a number: a number as it is; a text by the decimal number it starts with. */
export function rowNumber(value: number | string | undefined): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'string') return null;
  const match = leadingNumber.exec(value);
  if (!match) return null;
  const n = Number(match[0]);
  return Number.isFinite(n) ? n : null;
}

/** The unit after a row's number ("kV" of "13.82 kV"); empty for a number or a bare one. */
export function rowUnit(value: number | string | undefined): string {
  if (typeof value !== 'string') return '';
  const match = leadingNumber.exec(value);
  return match ? value.slice(match[0].length).trim() : '';
}

/** Changes exactly when some row's name or value text changes. */
export function rowSignature(rows: readonly TrendRow[]): string {
  return rows.map((r) => `${r.name}\0${r.value}`).join('');
}

/** The series list after adding `name`: the colour follows the count of series before it. */
export function withSeries(series: readonly TrendSeries[], name: string, rows: readonly TrendRow[], now: number): TrendSeries[] {
  const row = rows.find((r) => r.name === name);
  const unit = rowUnit(row?.value);
  // One axis per unit: the right scale keeps the unit it has, a series of another unit starts on the left.
  const right = series.find((s) => !s.leftScale);
  const leftScale = right !== undefined && (right.unit ?? '') !== unit;
  return [
    ...series,
    { name, color: palette[series.length % palette.length], points: [{ t: now, v: rowNumber(row?.value) ?? 0 }], unit, leftScale },
  ];
}

/**
 * One sample of every series whose row has a number, with points beyond the window (and its
 * margin) and beyond the count limit dropped. Returns the same list when nothing changed.
 */
export function sampled(
  series: readonly TrendSeries[],
  rows: readonly TrendRow[],
  now: number,
  windowSeconds: number,
): readonly TrendSeries[] {
  const oldest = now - windowSeconds * 1000 - keepBeyondWindowMs;
  let changed = false;
  const next = series.map((s) => {
    const v = rowNumber(rows.find((r) => r.name === s.name)?.value);
    if (v === null) return s;
    changed = true;
    const kept = s.points.filter((p) => p.t > oldest);
    kept.push({ t: now, v });
    return { ...s, points: kept.length > maxPointsPerSeries ? kept.slice(kept.length - maxPointsPerSeries) : kept };
  });
  return changed ? next : series;
}

export interface ChartPoint {
  /** Epoch seconds. */
  time: number;
  value: number;
}

/** What the chart plots of a series: the window's points, one per whole second (the last one wins). */
export function chartPoints(points: readonly TrendPoint[], now: number, windowSeconds: number): ChartPoint[] {
  const from = now - windowSeconds * 1000;
  const bySecond = new Map<number, number>();
  for (const p of points) {
    if (p.t >= from) bySecond.set(Math.floor(p.t / 1000), p.v);
  }
  return [...bySecond.entries()].sort((a, b) => a[0] - b[0]).map(([time, value]) => ({ time, value }));
}

/** The colour a series is drawn in. */
export function seriesColor(series: TrendSeries, position: number): string {
  return series.color || palette[position % palette.length];
}
