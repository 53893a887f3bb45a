import { useEffect, useRef } from 'react';
import { invoke, type BackendStatus } from '../shared/bridge';

export interface RestoreTargets {
  resumeMaster: (config: NonNullable<BackendStatus['master']['config']>) => void;
  resumeServer: (config: NonNullable<BackendStatus['outstation']['config']>) => void;
  resumeSimulation: (template: NonNullable<BackendStatus['simulation']['template']>, running: boolean, intervalMs: number | null) => void;
  resumeTrace: () => void;
}

/**
 * Asks the back end once, at start, what it already runs (a page reloaded while a server ran, or a
 * second page), and takes each part up, so it can be seen and stopped from here. A back end that
 * cannot say leaves the page as it starts.
 */
export function useRestore(targets: RestoreTargets): void {
  const latest = useRef(targets);
  latest.current = targets;
  useEffect(() => {
    let alive = true;
    invoke('status').then(
      (status) => {
        if (!alive || !status) return;
        const t = latest.current;
        if (status.outstation?.running && status.outstation.config) t.resumeServer(status.outstation.config);
        if (status.outstation?.running && status.simulation?.template) {
          t.resumeSimulation(status.simulation.template, status.simulation.running, status.simulation.interval_ms);
        }
        if (status.master?.connected && status.master.config) t.resumeMaster(status.master.config);
        if (status.trace?.enabled) t.resumeTrace();
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
}
