import type { Dnp3Point, WireProfile } from '../../shared/bridge';
import { addressRule, asWireProfile, intervalRule, numberProblem, portRule, type NumberRule } from '../../shared/form/numbers';
import { platform, readStoredList } from '../../shared/platform';
import { monitoredPoints, samePoints } from './points';

export const connProfilesKey = 'dnp3-tavrin-conn-profiles';

/** The connection form's values; a profile holds every one of them. */
export interface ConnectionForm {
  host: string;
  port: number;
  masterAddress: number;
  outstationAddress: number;
  pollInterval: number;
  profile: WireProfile;
  /** The monitored points: polled, shown in the master table, offered to the trend. */
  points: readonly Dnp3Point[];
}

export const initialForm: ConnectionForm = {
  host: '192.168.1.100',
  port: 20000,
  masterAddress: 1,
  outstationAddress: 10,
  pollInterval: 1000,
  profile: 'tavrin',
  points: monitoredPoints,
};

export interface ConnectionProfile {
  name: string;
  host: string;
  port: number;
  masterAddress: number;
  outstationAddress: number;
  // Absent from profiles stored by earlier versions.
  pollInterval?: number;
  profile?: WireProfile;
  /** Stored only when it is not the default list; a profile without it monitors the default points. */
  points?: Dnp3Point[];
}

export type NumberKey = 'port' | 'masterAddress' | 'outstationAddress' | 'pollInterval';

/** Each number field of the form, in the form's order, with the rule its value must keep. */
export const numberFields: readonly { key: NumberKey; label: string; rule: NumberRule }[] = [
  { key: 'port', label: 'Port', rule: portRule },
  { key: 'masterAddress', label: 'Master Address', rule: addressRule },
  { key: 'outstationAddress', label: 'Outstation Address', rule: addressRule },
  { key: 'pollInterval', label: 'Poll Interval (ms)', rule: intervalRule },
];

/** The fields whose values may not be sent, in the form's order. */
export function formProblems(form: ConnectionForm): NumberKey[] {
  return numberFields.filter((f) => numberProblem(form[f.key], f.rule) !== null).map((f) => f.key);
}

type ProfileValues = ConnectionForm;

export const defaultPollMs = 1000;

/**
 * The poll period a connect uses. Zero or text that is no number polls every second; so does a
 * negative period, which a timer would otherwise run as fast as it can.
 */
export function pollPeriod(interval: number): number {
  return Number.isFinite(interval) && interval > 0 ? interval : defaultPollMs;
}

/**
 * The form's values as a profile holds them, with the defaults where one is absent. A profile
 * stored before it held the poll interval and the protocol takes `fallback`'s.
 */
export function profileValues(form: Partial<ConnectionForm>, fallback: ConnectionForm = initialForm): ProfileValues {
  return {
    host: String(form.host ?? initialForm.host),
    port: Number(form.port ?? initialForm.port),
    masterAddress: Number(form.masterAddress ?? initialForm.masterAddress),
    outstationAddress: Number(form.outstationAddress ?? initialForm.outstationAddress),
    pollInterval: Number(form.pollInterval ?? fallback.pollInterval),
    profile: form.profile === undefined ? fallback.profile : asWireProfile(form.profile),
    points: storedPoints(form.points),
  };
}

/** A stored point list as the form holds it: the default list where there is none or it is unreadable. */
function storedPoints(points: unknown): readonly Dnp3Point[] {
  if (!Array.isArray(points)) return monitoredPoints;
  const readable = points.filter(
    (p): p is Dnp3Point =>
      isRecord(p) && typeof p.name === 'string' && typeof p.group === 'number' && typeof p.variation === 'number' && typeof p.index === 'number',
  );
  return readable.map(({ name, group, variation, index }) => ({ name, group, variation, index }));
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The stored profiles; an entry without a text name cannot be chosen and is left out. */
export function readProfiles(): ConnectionProfile[] {
  return readStoredList(connProfilesKey).filter(
    (p): p is ConnectionProfile => isRecord(p) && typeof p.name === 'string',
  );
}

export function storeProfiles(profiles: readonly ConnectionProfile[]): void {
  try {
    platform.storage()?.setItem(connProfilesKey, JSON.stringify(profiles));
  } catch {
    // A full or refused storage keeps the list for this run only.
  }
}

/** The list after saving the form under `name`: a profile of that name moves to the end. */
export function withSaved(profiles: readonly ConnectionProfile[], name: string, form: ConnectionForm): ConnectionProfile[] {
  const { points, ...values } = profileValues(form);
  const saved: ConnectionProfile = samePoints(points, monitoredPoints) ? { name, ...values } : { name, ...values, points: [...points] };
  return [...profiles.filter((p) => p.name !== name), saved];
}

/**
 * True when the selected profile exists and one of its values differs from the form. A value the
 * profile was stored without is not a difference: loading it keeps the form's.
 */
export function isModified(profiles: readonly ConnectionProfile[], selected: string | null, form: ConnectionForm): boolean {
  if (selected === null) return false;
  const profile = profiles.find((p) => p.name === selected);
  if (!profile) return false;
  const stored = profileValues(profile, form);
  const current = profileValues(form);
  return (Object.keys(stored) as (keyof ProfileValues)[]).some((key) =>
    key === 'points' ? !samePoints(stored.points, current.points) : !Object.is(stored[key], current[key]),
  );
}

/** The form a loaded profile gives: its values, with the current poll interval and protocol where it has none. */
export function loadedForm(profile: ConnectionProfile, form: ConnectionForm): ConnectionForm {
  return profileValues(profile, form);
}
