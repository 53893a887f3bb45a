import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, type OutstationEvent, type WireProfile } from '../../shared/bridge';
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
  analog: Array<number | null>;
  binary: boolean[];
  counters: Array<number | null>;
  events: OutstationEvent[];
  /** Starts the server with the settings; settings with a value that may not be sent send nothing. */
  start: () => Promise<void>;
  /** Stops the server; `beforeStop` runs first (the simulation panel halts a running simulation). */
  stop: (beforeStop?: () => Promise<void>) => Promise<void>;
}

export interface OutstationServerOptions {
  appendLog: AppendLog;
  /** The outstation mode is the one shown. */
  shown: boolean;
}

export function useOutstationServer({ appendLog, shown }: OutstationServerOptions): OutstationServer {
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

  // Refresh and the server's log run exactly while the server runs and its view is shown. Answers
  // that arrive after that span has ended are dropped, so a stop's emptied lists stay empty.
  const active = shown && running;
  useEffect(() => {
    if (!active) return;
    let alive = true;
    const unlisten = listen('outstation-log', (entry) => {
      // A line about a request the master sent names its function; the server's own progress lines
      // (connected, stopped, a frame ignored) carry none and are notes, not traffic.
      if (alive) appendLog(entry?.function_code ? 'rx' : 'info', String(entry?.message));
    });
    const refresh = async () => {
      try {
        const [a, b, c] = await invoke('outstation_read_points');
        if (!alive) return;
        setAnalog(a);
        setBinary(b);
        setCounters(c);
        const buffered = await invoke('outstation_read_events');
        if (alive) setEvents(buffered);
      } catch {
        // A failed refresh keeps the last lists on screen.
      }
    };
    const timer = setInterval(refresh, refreshMs);
    return () => {
      alive = false;
      clearInterval(timer);
      unlisten();
    };
  }, [active, appendLog]);

  return { settings, setSetting, setProfile, raiseCounts, running, analog, binary, counters, events, start, stop };
}
