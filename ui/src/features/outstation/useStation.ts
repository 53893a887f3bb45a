import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, type StationEntry, type StationOutstationStatus, type StationStatus } from '../../shared/bridge';
import { LogStore, type AppendLog } from '../../shared/log';

/** How often the station's status is asked for while the outstation view is shown. */
export const stationStatusMs = 1000;
/** Lines kept in each station outstation's log: a station of hundreds polled every second would fill a page's memory in an hour. */
export const stationLogLimit = 1000;

/** One outstation of the station as the list shows it: from the file as loaded, with its status once it runs. */
export interface StationRow {
  entry: StationEntry;
  status: StationOutstationStatus | null;
}

export interface Station {
  /** The station file's path as typed. */
  path: string;
  setPath: (path: string) => void;
  loaded: boolean;
  running: boolean;
  rows: StationRow[];
  /** The station outstation the points, events and log panes show; null: the single outstation. */
  selected: string | null;
  select: (name: string | null) => void;
  /** The selected outstation's log (kept per outstation while the page is open). */
  selectedLog: LogStore | null;
  /** The last load, start or stop failure, as the back end said it; cleared by the next success. */
  problem: string | null;
  load: () => Promise<void>;
  start: () => Promise<void>;
  /** Stops one outstation by name, or the whole station without one. */
  stop: (name?: string) => Promise<void>;
}

export interface StationOptions {
  appendLog: AppendLog;
  /** The outstation mode is the one shown. */
  shown: boolean;
}

const emptyStatus: StationStatus = { loaded: [], running: false, outstations: [] };

export function useStation({ appendLog, shown }: StationOptions): Station {
  const [path, setPath] = useState('');
  const [status, setStatus] = useState<StationStatus>(emptyStatus);
  const [selected, setSelected] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const logs = useRef(new Map<string, LogStore>());

  const logOf = useCallback((name: string) => {
    let store = logs.current.get(name);
    if (!store) logs.current.set(name, (store = new LogStore(Date.now, stationLogLimit)));
    return store;
  }, []);

  const refresh = useCallback(async () => {
    try {
      setStatus((await invoke('station_status')) ?? emptyStatus);
    } catch {
      // A failed refresh keeps the last status on screen.
    }
  }, []);

  // Asked at once when the view is shown (a station another page started, or one running before
  // this page was loaded), then at an easy pace.
  useEffect(() => {
    if (!shown) return;
    void refresh();
    const timer = setInterval(() => void refresh(), stationStatusMs);
    return () => clearInterval(timer);
  }, [shown, refresh]);

  // Each line goes to its own outstation's log while the station runs, also while the master's view
  // is shown: the lines of a master connecting meanwhile are there when its outstation is chosen.
  const listening = status.running;
  useEffect(() => {
    if (!listening) return;
    return listen('station-log', (entry) => {
      if (typeof entry?.name !== 'string') return;
      logOf(entry.name).append(entry.function_code ? 'rx' : 'info', String(entry.message));
    });
  }, [listening, logOf]);

  const running = status.running;
  const names = status.loaded.map((entry) => entry.name);
  const firstName = names[0] ?? null;
  const known = selected !== null && running && names.includes(selected);
  // A station seen starting shows its first outstation; once it has stopped, the single one is
  // shown again and the station's logs are let go.
  const wasRunning = useRef(false);
  useEffect(() => {
    if (running && !wasRunning.current && firstName !== null) setSelected(firstName);
    if (!running && wasRunning.current) logs.current.clear();
    wasRunning.current = running;
  }, [running, firstName]);

  const load = useCallback(async () => {
    const file = path.trim();
    if (file === '') return;
    try {
      const entries = await invoke('station_load', { path: file });
      setProblem(null);
      setStatus((s) => ({ ...s, loaded: entries }));
      appendLog('info', `Station loaded from ${file} (${entries.length} outstations)`);
    } catch (error) {
      setProblem(errorText(error));
      appendLog('error', `Station load failed: ${errorText(error)}`);
    }
  }, [path, appendLog]);

  const start = useCallback(async () => {
    try {
      const outstations = await invoke('station_start');
      setProblem(null);
      setStatus((s) => ({ ...s, running: true, outstations }));
      appendLog('info', `Station started (${outstations.length} outstations)`);
    } catch (error) {
      setProblem(errorText(error));
      appendLog('error', `Station start failed: ${errorText(error)}`);
    }
  }, [appendLog]);

  const stop = useCallback(
    async (name?: string) => {
      try {
        await invoke('station_stop', name === undefined ? {} : { name });
        setProblem(null);
        appendLog('info', name === undefined ? 'Station stopped' : `Station outstation ${name} stopped`);
        await refresh();
      } catch (error) {
        setProblem(errorText(error));
        appendLog('error', `Station stop failed: ${errorText(error)}`);
      }
    },
    [appendLog, refresh],
  );

  const byName = new Map(status.outstations.map((outstation) => [outstation.name, outstation]));
  const rows: StationRow[] = status.loaded.map((entry) => ({
    entry,
    status: running ? (byName.get(entry.name) ?? null) : null,
  }));
  const shownSelection = known ? selected : null;

  return {
    path,
    setPath,
    loaded: status.loaded.length > 0,
    running,
    rows,
    selected: shownSelection,
    select: setSelected,
    selectedLog: shownSelection === null ? null : logOf(shownSelection),
    problem,
    load,
    start,
    stop,
  };
}
