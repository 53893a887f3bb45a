import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, type UpdateOffer } from '../../shared/bridge';
import { applyProgress, downloading, restartingText } from './progress';

export interface Update {
  /** The offered update while the banner is shown. */
  offer: UpdateOffer | null;
  /** The button's text while installing; null before. */
  progress: string | null;
  install: () => void;
  later: () => void;
}

/**
 * Asks the back end once whether a newer version exists, and installs it on request: progress
 * comes as "update-progress" events, and a finished install restarts the application. A failed
 * check shows nothing; a failed install keeps its last text, and nothing is logged.
 */
export function useUpdate(): Update {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const checked = useRef(false);
  const installing = useRef(false);

  useEffect(() => {
    // Once per start, also where effects run twice in development.
    if (checked.current) return;
    checked.current = true;
    invoke('update_check').then(
      (found) => {
        if (found) setOffer(found);
      },
      () => {},
    );
  }, []);

  const install = useCallback(() => {
    if (installing.current) return;
    installing.current = true;
    let state = downloading;
    setProgress(state.text);
    const stop = listen('update-progress', (event) => {
      state = applyProgress(state, event);
      setProgress(state.text);
    });
    invoke('update_install').then(
      () => {
        stop();
        setProgress(restartingText);
        invoke('app_restart').catch(() => {});
      },
      () => stop(),
    );
  }, []);

  const later = useCallback(() => setDismissed(true), []);

  return { offer: dismissed ? null : offer, progress, install, later };
}
