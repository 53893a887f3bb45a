import type { NumberRule } from '../../shared/form/numbers';
import type { BinaryControl, Dnp3Point } from '../../shared/bridge';
import { notReadText } from './points';

export type WriteType = 'int16' | 'uint16' | 'int32' | 'uint32' | 'float32' | 'float64' | 'bool' | 'string';

/** The dialog's type list, first one preselected. The type changes only the control, the command for Bool and the log line. */
export const writeTypes: readonly { key: WriteType; label: string }[] = [
  { key: 'int16', label: 'Int16' },
  { key: 'uint16', label: 'UInt16' },
  { key: 'int32', label: 'Int32' },
  { key: 'uint32', label: 'UInt32' },
  { key: 'float32', label: 'Float32' },
  { key: 'float64', label: 'Float64' },
  { key: 'bool', label: 'Bool' },
  { key: 'string', label: 'String' },
];

/** The value text a row offers the dialog: its value, unless that is a dash placeholder. */
export function initialValueText(rowValue: string): string {
  return rowValue === notReadText || rowValue === '–' ? '' : rowValue;
}

const decimal = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const hexadecimal = /^0x[0-9a-f]+$/i;

/**
 * The number a value text writes: "true" and "false" are 1 and 0; otherwise a decimal number
 * (sign, fraction and exponent allowed) or a 0x hexadecimal integer, surrounding white space
 * ignored, the empty text 0. Anything else gives `null`, which the back end refuses.
 */
export function writeNumber(text: string): number | null {
  if (text === 'true') return 1;
  if (text === 'false') return 0;
  const t = text.trim();
  if (t === '') return 0;
  if (decimal.test(t)) return Number(t);
  if (hexadecimal.test(t)) return parseInt(t.slice(2), 16);
  return null;
}

/** Binary points and Bool writes go through direct operate of the point; the rest as analog outputs. */
export function writesThroughTag(point: Dnp3Point, type: WriteType): boolean {
  return type === 'bool' || point.group === 1 || point.group === 10 || point.group === 12;
}

// ---- Commands of the device's own protocol ---------------------------------------------------

/** The binary controls in the order the dialog offers them, with what each does to the output. */
export const controlTexts: Record<BinaryControl, { label: string; on: boolean; pulse: boolean }> = {
  latch_on: { label: 'Latch On', on: true, pulse: false },
  latch_off: { label: 'Latch Off', on: false, pulse: false },
  pulse_on: { label: 'Pulse On', on: true, pulse: true },
  pulse_off: { label: 'Pulse Off', on: false, pulse: true },
  close: { label: 'Close', on: true, pulse: true },
  trip: { label: 'Trip', on: false, pulse: true },
};
export const binaryControls = Object.keys(controlTexts) as BinaryControl[];

/** A pulse's times as the back end sends them when none are given: a second on, nothing off. */
export const defaultPulse = { onMs: 1000, offMs: 0 } as const;
/** The on and off times of a control block are 32-bit counts of milliseconds. */
export const pulseTimeRule: NumberRule = { min: 0, max: 4_294_967_295, range: 'Enter a time from 0 to 4294967295 ms' };

/** The analog output command's variations (group 41). */
export type AnalogVariation = 1 | 2 | 3 | 4;
export const variationTexts: Record<AnalogVariation, string> = {
  1: '32-bit integer',
  2: '16-bit integer',
  3: '32-bit float',
  4: '64-bit float',
};
export const analogVariations = [1, 2, 3, 4] as const;

const integerRange: Partial<Record<AnalogVariation, [number, number]>> = {
  1: [-2147483648, 2147483647],
  2: [-32768, 32767],
};
const float32Max = 3.4028234663852886e38;

/**
 * What is wrong with sending `value` in `variation`, or null when it goes as it is; `rounded` is
 * set for a fraction an integer variation sends rounded.
 */
export function analogProblem(value: number | null, variation: AnalogVariation): { text: string; refused: boolean } | null {
  if (value === null || !Number.isFinite(value)) return { text: 'Enter a number', refused: true };
  const range = integerRange[variation];
  if (range && (value < range[0] || value > range[1])) {
    return { text: `Out of range for a ${variationTexts[variation]} (${range[0]} to ${range[1]})`, refused: true };
  }
  if (variation === 3 && Math.abs(value) > float32Max) {
    return { text: 'Out of range for a 32-bit float', refused: true };
  }
  if (range && !Number.isInteger(value)) return { text: `Sent rounded to ${Math.round(value)}`, refused: false };
  return null;
}

/**
 * In the dialect, what the write dialog's type does not send as it is, said before sending: its
 * analog outputs are 32-bit floats, its binary commands only on or off, and text is no number.
 */
export function dialectNote(point: Dnp3Point, type: WriteType): string | null {
  if (type === 'string') return 'Text is not a number: it goes as no value, which the outstation refuses.';
  if (type === 'bool') return null;
  if (writesThroughTag(point, type)) return 'Sent as a binary command: on unless the value is 0.';
  if (type === 'float32') return null;
  const label = writeTypes.find((t) => t.key === type)?.label ?? type;
  return `Sent as a 32-bit float: the dialect has no ${label} analog output.`;
}
