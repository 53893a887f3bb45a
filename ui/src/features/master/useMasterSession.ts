import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, type Dnp3Value } from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import { monitoredPoints, pointRows, type PointRow } from './points';
import { initialForm, pollPeriod, type ConnectionForm } from './profiles';
import { useConnectionProfiles, type ConnectionProfiles } from './useConnectionProfiles';
import { writeNumber, writesThroughTag, type WriteType } from './write';

export type DeviceCommand = 'time_sync' | 'cold_restart' | 'warm_restart' | 'freeze_counters';

/** The device commands' log lines: before the call, on success, and the prefix of a failure. */
export const deviceCommandTexts: Record<DeviceCommand, { sent: string; acknowledged: string; failed: string }> = {
  time_sync: { sent: 'Time sync (Group 50)', acknowledged: 'Time sync acknowledged', failed: 'Time sync failed' },
  cold_restart: { sent: 'Cold restart command', acknowledged: 'Cold restart acknowledged', failed: 'cold restart failed' },
  warm_restart: { sent: 'Warm restart command', acknowledged: 'Warm restart acknowledged', failed: 'warm restart failed' },
  freeze_counters: { sent: 'Counter freeze command', acknowledged: 'Freeze acknowledged', failed: 'Freeze failed' },
};

/** The master session: the connection form, the connection, polling, device commands and writes. */
export interface MasterSession {
  form: ConnectionForm;
  /** Moves on when the form's values change from outside (a profile load), so the fields reload. */
  formGeneration: number;
  setField: <K extends keyof ConnectionForm>(key: K, value: ConnectionForm[K]) => void;
  connected: boolean;
  connecting: boolean;
  values: Dnp3Value[];
  rows: PointRow[];
  lastError: string | null;
  pollCount: number;
  latency: number;
  connect: () => Promise<void>;
  cancel: () => void;
  disconnect: () => void;
  classScan: (eventClass: 1 | 2 | 3) => Promise<void>;
  deviceCommand: (command: DeviceCommand) => Promise<void>;
  /** Writes the value text to the monitored point `name`, logging every step. */
  write: (name: string, text: string, type: WriteType) => Promise<void>;
  profiles: ConnectionProfiles;
}

export function useMasterSession(appendLog: AppendLog): MasterSession {
  const [form, setForm] = useState(initialForm);
  const [formGeneration, setFormGeneration] = useState(0);
  const [connected, setConnected] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [values, setValues] = useState<Dnp3Value[]>([]);
  const [lastError, setLastErrorState] = useState<string | null>(null);
  const [pollCount, setPollCount] = useState(0);
  const [latency, setLatency] = useState(0);

  const formRef = useRef(form);
  formRef.current = form;
  const connectedRef = useRef(connected);
  connectedRef.current = connected;
  const errorRef = useRef<string | null>(null);
  // Cancel moves the attempt on, so the outcome of the connect it cancelled changes nothing.
  const attempt = useRef(0);
  // A disconnect moves the session on; reads still in flight from the old one are then dropped,
  // so a late answer neither refills the emptied table nor reports "Not connected".
  const session = useRef(0);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);

  // The last hint logged: the same explanation of the same trouble is not repeated.
  const lastHint = useRef<string | null>(null);

  // Every failure line of the master is followed by the back end's plain-language reading of the
  // failed exchange, when it has one that the log does not show already.
  const logFailure = useCallback(
    (message: string) => {
      appendLog('error', message);
      invoke('master_diagnose').then(
        (result) => {
          const hint = result?.hint;
          if (typeof hint !== 'string' || hint === '' || hint === lastHint.current) return;
          lastHint.current = hint;
          appendLog('info', hint);
        },
        // A back end that cannot diagnose leaves the error line on its own.
        () => {},
      );
    },
    [appendLog],
  );

  // A failure is logged when it becomes the session's error; the same text again is not.
  const setLastError = useCallback(
    (text: string | null) => {
      if (text !== null && text !== errorRef.current) logFailure(text);
      errorRef.current = text;
      setLastErrorState(text);
    },
    [logFailure],
  );

  const readOnce = useCallback(async () => {
    const mine = session.current;
    const started = performance.now();
    try {
      const result = await invoke('read_tags', { tags: [...monitoredPoints] });
      if (mine !== session.current) return;
      setValues(Array.isArray(result) ? result : []);
      setLatency(Math.round(performance.now() - started));
      setPollCount((count) => count + 1);
      setLastError(null);
    } catch (error) {
      if (mine === session.current) setLastError(errorText(error));
    }
  }, [setLastError]);

  const stopPolling = useCallback(() => {
    if (pollTimer.current !== null) clearInterval(pollTimer.current);
    pollTimer.current = null;
  }, []);

  // Each tick starts a read whether or not the last one has finished; the back end queues them.
  const startPolling = useCallback(
    (ms: number) => {
      stopPolling();
      pollTimer.current = setInterval(() => void readOnce(), ms);
      void readOnce();
    },
    [readOnce, stopPolling],
  );

  useEffect(() => stopPolling, [stopPolling]);

  const connect = useCallback(async () => {
    const f = formRef.current;
    appendLog('info', `Connecting to ${f.host}:${f.port}…`);
    const mine = ++attempt.current;
    setConnecting(true);
    setLastError(null);
    try {
      await invoke('connect', {
        config: {
          id: f.host,
          host: f.host,
          port: f.port,
          master_address: f.masterAddress,
          outstation_address: f.outstationAddress,
        },
      });
    } catch (error) {
      if (mine !== attempt.current) return;
      setLastError(errorText(error));
      setConnected(false);
      setConnecting(false);
      return;
    }
    if (mine !== attempt.current) return;
    setConnected(true);
    setConnecting(false);
    appendLog('rx', 'Connected');
    const interval = pollPeriod(f.pollInterval);
    startPolling(interval);
    appendLog('info', `Polling ${monitoredPoints.length} points every ${interval}ms`);
  }, [appendLog, setLastError, startPolling]);

  const cancel = useCallback(() => {
    attempt.current++;
    setConnecting(false);
    setConnected(false);
    setLastError(null);
    appendLog('info', 'Connection cancelled');
  }, [appendLog, setLastError]);

  const disconnect = useCallback(() => {
    stopPolling();
    session.current++;
    appendLog('info', 'Disconnected');
    // A failed disconnect leaves the view disconnected all the same.
    void invoke('disconnect')
      .catch(() => {})
      .finally(() => {
        setConnected(false);
        setValues([]);
        setPollCount(0);
        setConnecting(false);
      });
  }, [appendLog, stopPolling]);

  const classScan = useCallback(
    async (eventClass: 1 | 2 | 3) => {
      if (!connectedRef.current) return;
      appendLog('tx', `Class ${eventClass} event scan`);
      try {
        const events = await invoke('event_scan', { class: eventClass, tags: [...monitoredPoints] });
        appendLog('rx', `Class ${eventClass} scan returned ${Array.isArray(events) ? events.length : 0} events`);
      } catch (error) {
        logFailure(`Class ${eventClass} scan failed: ${errorText(error)}`);
        return;
      }
      await readOnce();
    },
    [appendLog, logFailure, readOnce],
  );

  const deviceCommand = useCallback(
    async (command: DeviceCommand) => {
      if (!connectedRef.current) return;
      const texts = deviceCommandTexts[command];
      appendLog('tx', texts.sent);
      try {
        await invoke(command);
        appendLog('rx', texts.acknowledged);
      } catch (error) {
        logFailure(`${texts.failed}: ${errorText(error)}`);
      }
    },
    [appendLog, logFailure],
  );

  const write = useCallback(
    async (name: string, text: string, type: WriteType) => {
      appendLog('tx', `Write ${text} (${type}) to ${name}`);
      const point = monitoredPoints.find((p) => p.name === name);
      if (!point) return;
      // A text that is no number crosses as JSON null; the back end refuses it with its own text.
      const value = writeNumber(text) as number;
      if (writesThroughTag(point, type)) {
        try {
          await invoke('write_tag', { tag: point, value: { point, value } });
        } catch (error) {
          const reason = errorText(error);
          logFailure(`Write failed: ${reason}`);
          setLastError(reason);
          return;
        }
        setLastError(null);
      } else {
        try {
          await invoke('write_analog', { index: point.index, value });
        } catch (error) {
          logFailure(`Write failed: ${errorText(error)}`);
          return;
        }
      }
      appendLog('rx', `Write confirmed for ${name}`);
    },
    [appendLog, logFailure, setLastError],
  );

  const setField = useCallback(
    <K extends keyof ConnectionForm>(key: K, value: ConnectionForm[K]) => setForm((f) => ({ ...f, [key]: value })),
    [],
  );

  const loadForm = useCallback((next: ConnectionForm) => {
    setForm(next);
    setFormGeneration((g) => g + 1);
  }, []);
  const profiles = useConnectionProfiles(form, loadForm);

  const rows = useMemo(() => pointRows(values), [values]);

  return {
    form,
    formGeneration,
    setField,
    connected,
    connecting,
    values,
    rows,
    lastError,
    pollCount,
    latency,
    connect,
    cancel,
    disconnect,
    classScan,
    deviceCommand,
    write,
    profiles,
  };
}
