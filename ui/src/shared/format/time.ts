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

/**
 * Local date and time in ISO 8601 with milliseconds and the offset from UTC, as
 * 2025-03-07T14:05:09.042+01:00: unambiguous across days, time zones and summer time.
 */
export function isoLocal(ms: number): string {
  const d = new Date(ms);
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const abs = Math.abs(offset);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${clockTimeMillis(ms)}` +
    `${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`
  );
}

/** The local date as YYYY-MM-DD. */
export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** A number with a fixed count of decimals. A value that is not finite crosses the bridge as null; it reads NaN. */
export function fixed(value: number | null | undefined, decimals: number): string {
  if (value === null || value === undefined) return 'NaN';
  return value.toFixed(decimals);
}
