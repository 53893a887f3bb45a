import { useCallback, useMemo, useRef, useState } from 'react';
import {
  isModified,
  loadedForm,
  readProfiles,
  storeProfiles,
  withSaved,
  type ConnectionForm,
  type ConnectionProfile,
} from './profiles';

export interface ConnectionProfiles {
  list: ConnectionProfile[];
  selected: string | null;
  modified: boolean;
  /** Saves the form under the trimmed name; an empty name is ignored. */
  save: (name: string) => void;
  load: (name: string) => void;
  remove: (name: string) => void;
  /** The name of the profile the last delete removed, while it can still be restored. */
  deleted: string | null;
  /** Puts the deleted profile back where it was, and selects it. */
  restore: () => void;
  /** Forgets the selection; the form keeps its values ("-- NEW --" and "Save as New"). */
  deselect: () => void;
}

interface Deleted {
  profile: ConnectionProfile;
  position: number;
}

export function useConnectionProfiles(form: ConnectionForm, loadForm: (form: ConnectionForm) => void): ConnectionProfiles {
  // Read once at start; written on every save, delete and restore.
  const [list, setList] = useState(readProfiles);
  const [selected, setSelected] = useState<string | null>(null);
  // A delete can be taken back until the list changes again.
  const [deleted, setDeleted] = useState<Deleted | null>(null);
  const current = useRef({ list, form, deleted });
  current.current = { list, form, deleted };

  const change = useCallback((next: ConnectionProfile[]) => {
    setList(next);
    storeProfiles(next);
    setDeleted(null);
  }, []);

  const save = useCallback(
    (name: string) => {
      const trimmed = name.trim();
      if (trimmed === '') return;
      change(withSaved(current.current.list, trimmed, current.current.form));
      setSelected(trimmed);
    },
    [change],
  );

  const load = useCallback(
    (name: string) => {
      const profile = current.current.list.find((p) => p.name === name);
      if (!profile) return;
      loadForm(loadedForm(profile, current.current.form));
      setSelected(name);
    },
    [loadForm],
  );

  const remove = useCallback(
    (name: string) => {
      const position = current.current.list.findIndex((p) => p.name === name);
      if (position < 0) return;
      const profile = current.current.list[position];
      change(current.current.list.filter((p) => p.name !== name));
      setDeleted({ profile, position });
      setSelected((s) => (s === name ? null : s));
    },
    [change],
  );

  const restore = useCallback(() => {
    const gone = current.current.deleted;
    if (!gone) return;
    const next = [...current.current.list];
    next.splice(gone.position, 0, gone.profile);
    change(next);
    loadForm(loadedForm(gone.profile, current.current.form));
    setSelected(gone.profile.name);
  }, [change, loadForm]);

  const deselect = useCallback(() => setSelected(null), []);

  const modified = useMemo(() => isModified(list, selected, form), [list, selected, form]);

  return { list, selected, modified, save, load, remove, deleted: deleted?.profile.name ?? null, restore, deselect };
}
