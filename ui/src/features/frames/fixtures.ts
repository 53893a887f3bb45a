import type { TraceField, TraceFrame } from '../../shared/bridge';

const field = (
  name: string,
  value: string,
  ranges: Array<[number, number]>,
  children: TraceField[] = [],
  ok: boolean | null = null,
): TraceField => ({ name, value, ranges, ok, children });

/**
 * A 33-octet response as a frame: link header 0–9 (check at 8–9, matched), block 1 at 10–25 with
 * a check at 26–27 that did NOT match, block 2 at 28–30 with its check at 31–32. The object header's
 * data and its "Value 0" run across block 1's check octets, so they come in two ranges.
 */
export const splitFrameOctets =
  '056414c40a000100' + 'aaaa' + 'c3' + '81000000' + '1e0400' + '0009' + '00000000' + '4142' + 'dead' + '4344' + '10' + 'bbbb';

export const splitFrameFields: TraceField[] = [
  field('Link', '', [[0, 10]], [
    field('Start', '0564', [[0, 2]]),
    field('Length', '20', [[2, 1]]),
    field('Control', '0xc4', [[3, 1]], [field('Function', 'Unconfirmed user data (4)', [[3, 1]])]),
    field('Destination', '10', [[4, 2]]),
    field('Source', '1', [[6, 2]]),
    field('Header check', '0xaaaa', [[8, 2]], [], true),
    field('Block 1 check', '0xdead, expected 0x1d0f', [[26, 2]], [], false),
    field('Block 2 check', '0xbbbb', [[31, 2]], [], true),
  ]),
  field('Transport', '', [[10, 1]], [field('Sequence', '3', [[10, 1]])]),
  field('Application', '', [], [
    field('Function', 'Response (129)', [[11, 1]]),
    field('Sequence', '3', [[12, 1]]),
    field('IIN', '0x0000', [[13, 2]]),
    field('Object header', 'g30v4 0-9', [[15, 11], [28, 3]], [
      field('Group', '30', [[15, 1]]),
      field('Range', '0-9', [[18, 2]]),
      field('Value 0', '16961', [[24, 2], [28, 2]]),
    ]),
  ]),
];

let nextId = 1;

/** A traced frame with the fields `trace_frame` gives for it. */
export type FixtureFrame = TraceFrame & { fields: TraceField[] };

/** A traced frame; `id` increases from call to call unless given. */
export function traceFrame(overrides: Partial<FixtureFrame> = {}): FixtureFrame {
  const id = overrides.id ?? nextId++;
  return {
    id,
    timeUs: 1_700_000_000_123_456 + id,
    end: 'master',
    dir: 'tx',
    peer: '127.0.0.1:20000',
    octets: '0564',
    summary: `Read seq ${id}, class 0`,
    error: null,
    fields: [],
    ...overrides,
  };
}

export const splitFrame = (overrides: Partial<FixtureFrame> = {}) =>
  traceFrame({
    end: 'master',
    dir: 'rx',
    octets: splitFrameOctets,
    summary: 'Response seq 3, IIN 0x0000, g30v4 0-9',
    fields: splitFrameFields,
    ...overrides,
  });
