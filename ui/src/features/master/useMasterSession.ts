import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, type Dnp3Config, type Dnp3Value, type WireProfile } from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import { linkFailure, retryDelayMs, suggestedProfile, timeoutsUntilLost, type LinkState, type Reconnect } from './link';
import { monitoredPoints, pointRows, type PointRow } from './points';
import { formProblems, initialForm, pollPeriod, type ConnectionForm } from './profiles';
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

/** The other profile a failed connect's diagnosis recognised, with the hint that names it. */
export interface ProfileOffer {
  profile: WireProfile;
  hint: string;
}

/** The master session: the connection form, the connection, polling, device commands and writes. */
export interface MasterSession {
  form: ConnectionForm;
  /** Moves on when the form's values change from outside (a profile load), so the fields reload. */
  formGeneration: number;
  setField: <K extends keyof ConnectionForm>(key: K, value: ConnectionForm[K]) => void;
  link: LinkState;
  connected: boolean;
  connecting: boolean;
  /** Set while the link is lost and the master reconnects by itself. */
  reconnect: Reconnect | null;
  values: Dnp3Value[];
  rows: PointRow[];
  /** The values were read before the link was lost, and none has come since. */
  stale: boolean;
  lastError: string | null;
  pollCount: number;
  latency: number;
  /** Connects with the form's values; a form with a value that may not be sent sends nothing. */
  connect: () => Promise<void>;
  cancel: () => void;
  disconnect: () => void;
  /** Stops reconnecting a lost link; the session is then disconnected. */
  cancelReconnect: () => void;
  /** Set after a connect failed whose diagnosis recognised the other framing. */
  profileOffer: ProfileOffer | null;
  /** Takes the offered profile into the form and connects with it. */
  acceptProfileOffer: () => Promise<void>;
  classScan: (eventClass: 1 | 2 | 3) => Promise<void>;
  deviceCommand: (command: DeviceCommand) => Promise<void>;
  /** Writes the value text to the monitored point `name`, logging every step. */
  write: (name: string, text: string, type: WriteType) => Promise<void>;
  profiles: ConnectionProfiles;
}

export function useMasterSession(appendLog: AppendLog): MasterSession {
  const [form, setForm] = useState(initialForm);
  const [formGeneration, setFormGeneration] = useState(0);
  const [link, setLinkState] = useState<LinkState>('disconnected');
  const [reconnect, setReconnect] = useState<Reconnect | null>(null);
  const [values, setValues] = useState<Dnp3Value[]>([]);
  const [stale, setStale] = useState(false);
  const [lastError, setLastErrorState] = useState<string | null>(null);
  const [pollCount, setPollCount] = useState(0);
  const [latency, setLatency] = useState(0);
  const [profileOffer, setProfileOffer] = useState<ProfileOffer | null>(null);

  const formRef = useRef(form);
  formRef.current = form;
  const linkRef = useRef(link);
  const setLink = useCallback((next: LinkState) => {
    linkRef.current = next;
    setLinkState(next);
  }, []);
  const errorRef = useRef<string | null>(null);
  // Cancel moves the attempt on, so the outcome of the connect it cancelled changes nothing.
  const attempt = useRef(0);
  // A disconnect moves the session on; reads still in flight from the old one are then dropped,
  // so a late answer neither refills the emptied table nor reports "Not connected".
  const session = useRef(0);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const retryTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  // The configuration the link was made with and its poll period: a reconnect uses them again.
  const linkConfig = useRef<{ config: Dnp3Config; pollMs: number } | null>(null);
  const timeoutsInARow = useRef(0);
  // Reconnects since the link last carried an answer: a link that connects but breaks again at
  // once (a peer of another framing closes it on the first request) waits longer each time.
  const roundsWithoutAnswer = useRef(0);

  // The last hint logged: the same explanation of the same trouble is not repeated.
  const lastHint = useRef<string | null>(null);

  // Every failure line of the master is followed by the back end's plain-language reading of the
  // failed exchange, when it has one that the log does not show already. Resolves with the hint.
  const logFailure = useCallback(
    (message: string): Promise<string | null> => {
      appendLog('error', message);
      return invoke('master_diagnose').then(
        (result) => {
          const hint = result?.hint;
          if (typeof hint !== 'string' || hint === '') return null;
          if (hint !== lastHint.current) appendLog('info', hint);
          lastHint.current = hint;
          return hint;
        },
        // A back end that cannot diagnose leaves the error line on its own.
        () => null,
      );
    },
    [appendLog],
  );

  // A failure is logged when it becomes the session's error; the same text again is not.
  const setLastError = useCallback(
    (text: string | null): Promise<string | null> | null => {
      const logged = text !== null && text !== errorRef.current ? logFailure(text) : null;
      errorRef.current = text;
      setLastErrorState(text);
      return logged;
    },
    [logFailure],
  );

  const stopPolling = useCallback(() => {
    if (pollTimer.current !== null) clearInterval(pollTimer.current);
    pollTimer.current = null;
  }, []);

  const stopRetrying = useCallback(() => {
    if (retryTimer.current !== null) clearInterval(retryTimer.current);
    retryTimer.current = null;
  }, []);

  // The reconnect loop of a lost link; `lose` starts it (assigned below, the two call each other).
  // `hint` is the diagnosis of the failure that lost it, on its way.
  const lose = useRef<(hint: Promise<string | null> | null) => void>(() => {});

  // Every answer of the outstation shows the link carries; a broken connection, or time-outs in a
  // row, mean it is lost.
  const answered = useCallback(() => {
    timeoutsInARow.current = 0;
    roundsWithoutAnswer.current = 0;
  }, []);
  // `mine` is the session the command was sent in: a failure from before a disconnect counts for nothing.
  const commandFailed = useCallback((text: string, mine: number, hint: Promise<string | null> | null = null) => {
    if (mine !== session.current) return;
    const kind = linkFailure(text);
    if (kind === 'timeout') timeoutsInARow.current++;
    if (kind === 'broken' || (kind === 'timeout' && timeoutsInARow.current >= timeoutsUntilLost)) lose.current(hint);
  }, []);

  const readOnce = useCallback(async () => {
    const mine = session.current;
    const started = performance.now();
    try {
      const result = await invoke('read_tags', { tags: [...monitoredPoints] });
      if (mine !== session.current) return;
      answered();
      setValues(Array.isArray(result) ? result : []);
      setStale(false);
      setLatency(Math.round(performance.now() - started));
      setPollCount((count) => count + 1);
      setLastError(null);
    } catch (error) {
      if (mine !== session.current) return;
      const text = errorText(error);
      commandFailed(text, mine, setLastError(text));
    }
  }, [answered, commandFailed, setLastError]);

  // Each tick starts a read whether or not the last one has finished; the back end queues them.
  const startPolling = useCallback(
    (ms: number) => {
      stopPolling();
      pollTimer.current = setInterval(() => void readOnce(), ms);
      void readOnce();
    },
    [readOnce, stopPolling],
  );

  const linkUp = useCallback(
    (pollMs: number) => {
      timeoutsInARow.current = 0;
      setProfileOffer(null);
      setReconnect(null);
      setLink('connected');
      startPolling(pollMs);
    },
    [setLink, startPolling],
  );

  useEffect(
    () => () => {
      stopPolling();
      stopRetrying();
    },
    [stopPolling, stopRetrying],
  );

  const configOf = (f: ConnectionForm): Dnp3Config => ({
    id: f.host,
    host: f.host,
    port: f.port,
    master_address: f.masterAddress,
    outstation_address: f.outstationAddress,
    profile: f.profile,
  });

  const connectWith = useCallback(
    async (f: ConnectionForm) => {
      if (formProblems(f).length > 0) return;
      setProfileOffer(null);
      appendLog('info', `Connecting to ${f.host}:${f.port}…`);
      const mine = ++attempt.current;
      setLink('connecting');
      setLastError(null);
      const config = configOf(f);
      try {
        await invoke('connect', { config });
      } catch (error) {
        if (mine !== attempt.current) return;
        setLink('disconnected');
        const hint = await setLastError(errorText(error));
        const offered = suggestedProfile(hint ?? null, f.profile);
        if (offered && mine === attempt.current && linkRef.current === 'disconnected') {
          setProfileOffer({ profile: offered, hint: hint! });
        }
        return;
      }
      if (mine !== attempt.current) return;
      appendLog('rx', 'Connected');
      const pollMs = pollPeriod(f.pollInterval);
      linkConfig.current = { config, pollMs };
      linkUp(pollMs);
      appendLog('info', `Polling ${monitoredPoints.length} points every ${pollMs}ms`);
    },
    [appendLog, linkUp, setLastError, setLink],
  );

  const connect = useCallback(() => connectWith(formRef.current), [connectWith]);

  const acceptProfileOffer = useCallback(async () => {
    const offer = profileOffer;
    if (!offer) return;
    // A lost link stops reconnecting with the old profile first.
    if (linkRef.current === 'lost') cancelLost.current();
    const next = { ...formRef.current, profile: offer.profile };
    setForm(next);
    formRef.current = next;
    await connectWith(next);
  }, [connectWith, profileOffer]);

  const tryReconnect = useCallback(
    async (round: number) => {
      const made = linkConfig.current;
      if (!made) return;
      const mine = ++attempt.current;
      setReconnect({ attempt: round + 1, secondsLeft: null });
      appendLog('info', `Reconnecting to ${made.config.host}:${made.config.port}…`);
      try {
        await invoke('connect', { config: made.config });
      } catch (error) {
        if (mine !== attempt.current) return;
        void setLastError(errorText(error));
        waitToReconnect.current(round + 1);
        return;
      }
      if (mine !== attempt.current) {
        // Cancelled while it ran: the back end's new connection is not left open behind the view.
        if (linkRef.current === 'disconnected') void invoke('disconnect').catch(() => {});
        return;
      }
      setLastError(null);
      appendLog('rx', 'Reconnected');
      linkUp(made.pollMs);
    },
    [appendLog, linkUp, setLastError],
  );

  // Counts the pause before reconnect attempt `round` down a second at a time, then attempts it.
  const waitToReconnect = useRef<(round: number) => void>(() => {});
  waitToReconnect.current = (round: number) => {
    stopRetrying();
    let secondsLeft = retryDelayMs(round) / 1000;
    setReconnect({ attempt: round + 1, secondsLeft });
    retryTimer.current = setInterval(() => {
      secondsLeft--;
      if (secondsLeft > 0) {
        setReconnect({ attempt: round + 1, secondsLeft });
        return;
      }
      stopRetrying();
      void tryReconnect(round);
    }, 1000);
  };

  lose.current = (hint) => {
    if (linkRef.current !== 'connected') return;
    stopPolling();
    const lostSession = ++session.current;
    setLink('lost');
    setStale(true);
    appendLog('error', 'Connection lost');
    // The back end's broken connection is dropped before the first new attempt.
    void invoke('disconnect').catch(() => {});
    waitToReconnect.current(roundsWithoutAnswer.current++);
    // A peer of the other framing may accept the connection and close it at the first request.
    const config = linkConfig.current?.config;
    void hint?.then((text) => {
      const offered = suggestedProfile(text, config?.profile ?? 'tavrin');
      if (offered && text && lostSession === session.current && linkRef.current === 'lost') {
        setProfileOffer({ profile: offered, hint: text });
      }
    });
  };

  const cancel = useCallback(() => {
    attempt.current++;
    setLink('disconnected');
    setLastError(null);
    appendLog('info', 'Connection cancelled');
  }, [appendLog, setLastError, setLink]);

  const clearTable = useCallback(() => {
    setValues([]);
    setStale(false);
    setPollCount(0);
  }, []);

  // Ends the reconnecting of a lost link; the session is then disconnected.
  const cancelLost = useRef(() => {});
  cancelLost.current = () => {
    stopRetrying();
    attempt.current++;
    setReconnect(null);
    setLink('disconnected');
    clearTable();
  };

  const cancelReconnect = useCallback(() => {
    if (linkRef.current !== 'lost') return;
    cancelLost.current();
    setProfileOffer(null);
    appendLog('info', 'Reconnect cancelled');
  }, [appendLog]);

  const disconnect = useCallback(() => {
    stopPolling();
    stopRetrying();
    session.current++;
    setProfileOffer(null);
    if (linkRef.current === 'lost') {
      attempt.current++;
      setReconnect(null);
      setLink('disconnected');
    }
    appendLog('info', 'Disconnected');
    // A failed disconnect leaves the view disconnected all the same.
    void invoke('disconnect')
      .catch(() => {})
      .finally(() => {
        if (linkRef.current === 'connected') setLink('disconnected');
        clearTable();
      });
  }, [appendLog, clearTable, setLink, stopPolling, stopRetrying]);

  const connected = link === 'connected';
  const connectedRef = useRef(connected);
  connectedRef.current = connected;

  const classScan = useCallback(
    async (eventClass: 1 | 2 | 3) => {
      if (!connectedRef.current) return;
      const mine = session.current;
      appendLog('tx', `Class ${eventClass} event scan`);
      try {
        const events = await invoke('event_scan', { class: eventClass, tags: [...monitoredPoints] });
        answered();
        appendLog('rx', `Class ${eventClass} scan returned ${Array.isArray(events) ? events.length : 0} events`);
      } catch (error) {
        const text = errorText(error);
        void logFailure(`Class ${eventClass} scan failed: ${text}`);
        commandFailed(text, mine);
        return;
      }
      await readOnce();
    },
    [answered, appendLog, commandFailed, logFailure, readOnce],
  );

  const deviceCommand = useCallback(
    async (command: DeviceCommand) => {
      if (!connectedRef.current) return;
      const mine = session.current;
      const texts = deviceCommandTexts[command];
      appendLog('tx', texts.sent);
      try {
        await invoke(command);
        answered();
        appendLog('rx', texts.acknowledged);
      } catch (error) {
        const text = errorText(error);
        void logFailure(`${texts.failed}: ${text}`);
        commandFailed(text, mine);
      }
    },
    [answered, appendLog, commandFailed, logFailure],
  );

  const write = useCallback(
    async (name: string, text: string, type: WriteType) => {
      const mine = session.current;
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
          void logFailure(`Write failed: ${reason}`);
          setLastError(reason);
          commandFailed(reason, mine);
          return;
        }
        setLastError(null);
      } else {
        try {
          await invoke('write_analog', { index: point.index, value });
        } catch (error) {
          const reason = errorText(error);
          void logFailure(`Write failed: ${reason}`);
          commandFailed(reason, mine);
          return;
        }
      }
      answered();
      appendLog('rx', `Write confirmed for ${name}`);
    },
    [answered, appendLog, commandFailed, logFailure, setLastError],
  );

  const setField = useCallback(<K extends keyof ConnectionForm>(key: K, value: ConnectionForm[K]) => {
    setForm((f) => ({ ...f, [key]: value }));
    if (key === 'profile') setProfileOffer(null);
  }, []);

  const loadForm = useCallback((next: ConnectionForm) => {
    setForm(next);
    setFormGeneration((g) => g + 1);
    setProfileOffer(null);
  }, []);
  const profiles = useConnectionProfiles(form, loadForm);

  const rows = useMemo(() => pointRows(values), [values]);

  return {
    form,
    formGeneration,
    setField,
    link,
    connected,
    connecting: link === 'connecting',
    reconnect,
    values,
    rows,
    stale,
    lastError,
    pollCount,
    latency,
    connect,
    cancel,
    disconnect,
    cancelReconnect,
    profileOffer,
    acceptProfileOffer,
    classScan,
    deviceCommand,
    write,
    profiles,
  };
}
