import type { Dnp3Point } from '../../shared/bridge';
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
