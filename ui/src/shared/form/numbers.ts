import type { WireProfile } from '../bridge';

/** The whole numbers a field accepts, and how its problem is worded. */
export interface NumberRule {
  min: number;
  max: number;
  /** The text shown next to a whole number outside the range. */
  range: string;
}

export const portRule: NumberRule = { min: 1, max: 65535, range: 'Enter a port from 1 to 65535' };
// 65520 and above are the link layer's reserved and broadcast addresses, never one device's own.
export const addressRule: NumberRule = { min: 0, max: 65519, range: 'Enter an address from 0 to 65519' };
export const countRule: NumberRule = { min: 0, max: 65535, range: 'Enter a count from 0 to 65535' };
// The largest delay a browser timer keeps; a longer one would fire at once.
export const intervalRule: NumberRule = { min: 0, max: 2_147_483_647, range: 'Enter an interval from 0 to 2147483647 ms' };

export const notWholeText = 'Enter a whole number';

/** What is wrong with a field's number under `rule`, or null when it may be sent. */
export function numberProblem(value: number, rule: NumberRule): string | null {
  if (!Number.isInteger(value)) return notWholeText;
  return value < rule.min || value > rule.max ? rule.range : null;
}

/**
 * A number field's text as a number: the empty field is 0, text the input could not read as a
 * number (`unreadable`, the browser's bad input) is NaN, which no rule accepts.
 */
export function fieldValue(text: string, unreadable = false): number {
  if (unreadable) return Number.NaN;
  return text.trim() === '' ? 0 : Number(text);
}

export const wireProfiles: readonly { value: WireProfile; label: string }[] = [
  { value: 'tavrin', label: 'DNP3 Tavrin' },
  { value: 'ieee1815', label: 'IEEE 1815' },
];

export const profileLabel = (profile: WireProfile) => wireProfiles.find((p) => p.value === profile)?.label ?? profile;

/** A stored profile name as a wire profile: anything unknown is the system's own dialect. */
export const asWireProfile = (value: unknown): WireProfile => (value === 'ieee1815' ? 'ieee1815' : 'tavrin');
