const two = (n: number) => String(n).padStart(2, '0');

/** Local time of day as HH:MM:SS on a 24-hour clock. */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** Local time of day as HH:MM:SS.mmm on a 24-hour clock. */
export function clockTimeMillis(ms: number): string {
  return `${clockTime(ms)}.${String(new Date(ms).getMilliseconds()).padStart(3, '0')}`;
}

/** A number with a fixed count of decimals. A value that is not finite crosses the bridge as null; it reads NaN. */
export function fixed(value: number | null | undefined, decimals: number): string {
  if (value === null || value === undefined) return 'NaN';
  return value.toFixed(decimals);
}
