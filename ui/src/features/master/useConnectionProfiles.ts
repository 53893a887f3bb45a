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
  /** Forgets the selection; the form keeps its values ("-- NEW --" and "Save as New"). */
  deselect: () => void;
}

export function useConnectionProfiles(form: ConnectionForm, loadForm: (form: ConnectionForm) => void): ConnectionProfiles {
  // Read once at start; written on every save and delete.
  const [list, setList] = useState(readProfiles);
  const [selected, setSelected] = useState<string | null>(null);
  const current = useRef({ list, form });
  current.current = { list, form };

  const save = useCallback((name: string) => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    const next = withSaved(current.current.list, trimmed, current.current.form);
    setList(next);
    storeProfiles(next);
    setSelected(trimmed);
  }, []);

  const load = useCallback(
    (name: string) => {
      const profile = current.current.list.find((p) => p.name === name);
      if (!profile) return;
      loadForm(loadedForm(profile, current.current.form));
      setSelected(name);
    },
    [loadForm],
  );

  const remove = useCallback((name: string) => {
    const next = current.current.list.filter((p) => p.name !== name);
    setList(next);
    storeProfiles(next);
    setSelected((s) => (s === name ? null : s));
  }, []);

  const deselect = useCallback(() => setSelected(null), []);

  const modified = useMemo(() => isModified(list, selected, form), [list, selected, form]);

  return { list, selected, modified, save, load, remove, deselect };
}
