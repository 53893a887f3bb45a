import { platform, readStoredList } from '../../shared/platform';

export const connProfilesKey = 'dnp3-tavrin-conn-profiles';

/** The connection form's values; the poll interval alone is not part of a profile. */
export interface ConnectionForm {
  host: string;
  port: number;
  masterAddress: number;
  outstationAddress: number;
  pollInterval: number;
}

export const initialForm: ConnectionForm = {
  host: '192.168.1.100',
  port: 20000,
  masterAddress: 1,
  outstationAddress: 10,
  pollInterval: 1000,
};

export interface ConnectionProfile {
  name: string;
  host: string;
  port: number;
  masterAddress: number;
  outstationAddress: number;
}

type ProfileValues = Omit<ConnectionProfile, 'name'>;

/** A number field's text as a number: the empty field is 0. */
export function fieldNumber(text: string): number {
  return text.trim() === '' ? 0 : Number(text);
}

export const defaultPollMs = 1000;

/**
 * The poll period a connect uses. Zero or text that is no number polls every second; so does a
 * negative period, which a timer would otherwise run as fast as it can.
 */
export function pollPeriod(interval: number): number {
  return Number.isFinite(interval) && interval > 0 ? interval : defaultPollMs;
}

/** The form's values as a profile holds them, with the defaults where one is absent. */
export function profileValues(form: Partial<ConnectionForm>): ProfileValues {
  return {
    host: String(form.host ?? initialForm.host),
    port: Number(form.port ?? initialForm.port),
    masterAddress: Number(form.masterAddress ?? initialForm.masterAddress),
    outstationAddress: Number(form.outstationAddress ?? initialForm.outstationAddress),
  };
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
  return [...profiles.filter((p) => p.name !== name), { name, ...profileValues(form) }];
}

/** True when the selected profile exists and one of its four values differs from the form. */
export function isModified(profiles: readonly ConnectionProfile[], selected: string | null, form: ConnectionForm): boolean {
  if (selected === null) return false;
  const profile = profiles.find((p) => p.name === selected);
  if (!profile) return false;
  const stored = profileValues(profile);
  const current = profileValues(form);
  return (
    stored.host !== current.host ||
    stored.port !== current.port ||
    stored.masterAddress !== current.masterAddress ||
    stored.outstationAddress !== current.outstationAddress
  );
}

/** The form a loaded profile gives: its four values, the current poll interval kept. */
export function loadedForm(profile: ConnectionProfile, form: ConnectionForm): ConnectionForm {
  return { ...profileValues(profile), pollInterval: form.pollInterval ?? defaultPollMs };
}
