import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, type OutstationConfig, type OutstationEvent, type WireProfile } from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import {
  initialSettings,
  raisedCounts,
  refreshMs,
  settingProblems,
  type NumberSetting,
  type PointNeeds,
  type ServerSettings,
} from './points';

export interface OutstationServer {
  settings: ServerSettings;
  setSetting: (key: NumberSetting, value: number) => void;
  setProfile: (profile: WireProfile) => void;
  raiseCounts: (needs: PointNeeds) => void;
  running: boolean;
  /** The station outstation shown instead of the single one, or null. */
  target: string | null;
  /** What the points and events panes show runs: the single server, or the chosen station outstation. */
  shownRunning: boolean;
  analog: Array<number | null>;
  binary: boolean[];
  counters: Array<number | null>;
  events: OutstationEvent[];
  /** Starts the server with the settings; settings with a value that may not be sent send nothing. */
  start: () => Promise<void>;
  /** Stops the server; `beforeStop` runs first (the simulation panel halts a running simulation). */
  stop: (beforeStop?: () => Promise<void>) => Promise<void>;
  /** Takes up a server the back end already runs (a page loaded after it started), with its settings. */
  resume: (config: OutstationConfig) => void;
}

export interface OutstationServerOptions {
  appendLog: AppendLog;
  /** The outstation mode is the one shown. */
  shown: boolean;
  /** The running station's outstation whose points and events are shown instead of the single one's. */
  target?: string | null;
}

export function useOutstationServer({ appendLog, shown, target = null }: OutstationServerOptions): OutstationServer {
  const [settings, setSettings] = useState(initialSettings);
  const [running, setRunning] = useState(false);
  const [analog, setAnalog] = useState<Array<number | null>>([]);
  const [binary, setBinary] = useState<boolean[]>([]);
  const [counters, setCounters] = useState<Array<number | null>>([]);
  const [events, setEvents] = useState<OutstationEvent[]>([]);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const setSetting = useCallback(
    (key: NumberSetting, value: number) => setSettings((s) => ({ ...s, [key]: value })),
    [],
  );
  const setProfile = useCallback((profile: WireProfile) => setSettings((s) => ({ ...s, profile })), []);
  const raiseCounts = useCallback((needs: PointNeeds) => setSettings((s) => raisedCounts(s, needs)), []);

  const start = useCallback(async () => {
    const s = settingsRef.current;
    if (settingProblems(s).length > 0) return;
    try {
      await invoke('outstation_start', {
        config: {
          port: s.port,
          bind_addr: s.bindAddr,
          master_address: s.masterAddress,
          outstation_address: s.outstationAddress,
          analog_count: s.analogCount,
          binary_count: s.binaryCount,
          counter_count: s.counterCount,
          profile: s.profile,
        },
      });
      setRunning(true);
      appendLog(
        'info',
        `Outstation started on port ${s.port} (${s.analogCount} analog, ${s.binaryCount} binary, ${s.counterCount} counter)`,
      );
    } catch (error) {
      appendLog('error', `Outstation start failed: ${errorText(error)}`);
    }
  }, [appendLog]);

  const stop = useCallback(
    async (beforeStop?: () => Promise<void>) => {
      await beforeStop?.();
      try {
        await invoke('outstation_stop');
        setRunning(false);
        setAnalog([]);
        setBinary([]);
        setCounters([]);
        setEvents([]);
        appendLog('info', 'Outstation stopped');
      } catch (error) {
        appendLog('error', `Outstation stop failed: ${errorText(error)}`);
      }
    },
    [appendLog],
  );

  const resume = useCallback(
    (config: OutstationConfig) => {
      const s = settingsRef.current;
      const next: ServerSettings = {
        port: config.port ?? s.port,
        bindAddr: config.bind_addr ?? s.bindAddr,
        masterAddress: config.master_address ?? s.masterAddress,
        outstationAddress: config.outstation_address ?? s.outstationAddress,
        analogCount: config.analog_count ?? s.analogCount,
        binaryCount: config.binary_count ?? s.binaryCount,
        counterCount: config.counter_count ?? s.counterCount,
        profile: config.profile ?? 'tavrin',
      };
      settingsRef.current = next;
      setSettings(next);
      setRunning(true);
      appendLog('info', `Outstation running on port ${next.port} since before this page was loaded`);
    },
    [appendLog],
  );

  // The server's log runs exactly while the server runs and its view is shown.
  const logging = shown && running;
  useEffect(() => {
    if (!logging) return;
    return listen('outstation-log', (entry) => {
      // A line about a request the master sent names its function; the server's own progress lines
      // (connected, stopped, a frame ignored) carry none and are notes, not traffic.
      appendLog(entry?.function_code ? 'rx' : 'info', String(entry?.message));
    });
  }, [logging, appendLog]);

  // Switching between outstations empties the lists until the new one's values come.
  const shownTarget = useRef(target);
  useEffect(() => {
    if (shownTarget.current === target) return;
    shownTarget.current = target;
    setAnalog([]);
    setBinary([]);
    setCounters([]);
    setEvents([]);
  }, [target]);

  // Refresh runs while the view is shown and what it shows runs: the single server, or the station
  // outstation chosen instead. Answers that arrive after that span has ended are dropped, so a
  // stop's emptied lists stay empty and one outstation's values never show under another's name.
  const active = shown && (running || target !== null);
  useEffect(() => {
    if (!active) return;
    let alive = true;
    const pick = target === null ? {} : { name: target };
    const refresh = async () => {
      try {
        const [a, b, c] = await invoke('outstation_read_points', pick);
        if (!alive) return;
        setAnalog(a);
        setBinary(b);
        setCounters(c);
        const buffered = await invoke('outstation_read_events', pick);
        if (alive) setEvents(buffered);
      } catch {
        // A failed refresh keeps the last lists on screen.
      }
    };
    // Another outstation's values are asked for at once, not a period later.
    if (target !== null) void refresh();
    const timer = setInterval(refresh, refreshMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [active, target]);

  return {
    settings,
    setSetting,
    setProfile,
    raiseCounts,
    running,
    target,
    shownRunning: running || target !== null,
    analog,
    binary,
    counters,
    events,
    start,
    stop,
    resume,
  };
}
