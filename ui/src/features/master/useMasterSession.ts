import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  errorText,
  invoke,
  listen,
  type BinaryControl,
  type DevicePoint,
  type Dnp3Config,
  type Dnp3Point,
  type Dnp3Value,
  type RestartDelay,
  type WireProfile,
} from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import { linkFailure, retryDelayMs, suggestedProfile, timeoutsUntilLost, type LinkState, type Reconnect } from './link';
import { defaultPointName, mergeRead, pointKey, tagKey, tagOf, type KnownPoints } from './devicePoints';
import { eventLimit, eventsCsv, scanEvents, unsolicitedEvents, withEvents, type DeviceEvent, type NewEvent } from './events';
import { monitoredPoints, pointRows, samePoints, type PointRow } from './points';
import { platform } from '../../shared/platform';
import { localDate } from '../../shared/format/time';
import { formProblems, initialForm, pollPeriod, type ConnectionForm } from './profiles';
import { useConnectionProfiles, type ConnectionProfiles } from './useConnectionProfiles';
import { controlTexts, defaultPulse, variationTexts, writeNumber, writesThroughTag, type AnalogVariation, type WriteType } from './write';

export type DeviceCommand = 'time_sync' | 'cold_restart' | 'warm_restart' | 'freeze_counters';

/** The device commands' log lines: before the call, on success, and the prefix of a failure. */
export const deviceCommandTexts: Record<DeviceCommand, { sent: string; acknowledged: string; failed: string }> = {
  time_sync: { sent: 'Time sync (Group 50)', acknowledged: 'Time sync acknowledged', failed: 'Time sync failed' },
  cold_restart: { sent: 'Cold restart command', acknowledged: 'Cold restart acknowledged', failed: 'cold restart failed' },
  warm_restart: { sent: 'Warm restart command', acknowledged: 'Warm restart acknowledged', failed: 'warm restart failed' },
  freeze_counters: { sent: 'Counter freeze command', acknowledged: 'Freeze acknowledged', failed: 'Freeze failed' },
};

/** What follows a restart's acknowledgement where the outstation's answer reported its delay. */
function restartDelayText(result: RestartDelay | null): string {
  return result ? `; the outstation takes its next request in ${result.delay_ms} ms` : '';
}

/** The other profile a failed connect's diagnosis recognised, with the hint that names it. */
export interface ProfileOffer {
  profile: WireProfile;
  hint: string;
}

/** A command of the device's own kind: a binary control, or an analog output in a chosen variation. */
export type Operate =
  | { kind: 'binary'; tag: Dnp3Point; control: BinaryControl; select: boolean; pulse?: { onMs: number; offMs: number } }
  | { kind: 'analog'; tag: Dnp3Point; value: number; variation: AnalogVariation; select: boolean };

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
  /** Sends a control or an analog output as the device's protocol has them, logging every step. */
  operate: (command: Operate) => Promise<void>;
  /** The wire profile of the link, or of the form while there is none. */
  wireProfile: WireProfile;
  profiles: ConnectionProfiles;
  /** The monitored points (the form's list). */
  monitored: readonly Dnp3Point[];
  /** Adds a device point to the monitored list under `name`; a point or a name already there is not added twice. */
  addMonitored: (point: DevicePoint, name: string) => void;
  removeMonitored: (name: string) => void;
  resetMonitored: () => void;
  monitoredIsDefault: boolean;
  /** Every point the device reported, by `pointKey`, with when each last changed. */
  devicePoints: KnownPoints;
  /** The name of a device point: the monitored point's where it is one, else its type and index. */
  pointName: (key: string) => string;
  /** Reads every point of the device at once (an integrity poll). */
  readDevice: () => Promise<void>;
  /** While set, every poll reads the whole device too. */
  setDeviceShown: (shown: boolean) => void;
  /** Events from class scans and unsolicited responses, newest first. */
  events: DeviceEvent[];
  clearEvents: () => void;
  /** Saves the event list as a CSV file, naming each point by `nameOf`. */
  exportEvents: (nameOf?: (e: DeviceEvent) => string) => void;
  /** Takes up a connection the back end already holds (a page loaded after it was made). */
  resume: (config: Dnp3Config) => void;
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
  const [devicePoints, setDevicePoints] = useState<KnownPoints>(() => new Map());
  const [events, setEvents] = useState<DeviceEvent[]>([]);
  const nextEventId = useRef(1);
  const deviceShown = useRef(false);
  const deviceReading = useRef(false);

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
      const result = await invoke('read_tags', { tags: [...formRef.current.points] });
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

  // One read of every point at a time: a slow device is not asked again before it has answered.
  const readDevice = useCallback(async () => {
    if (deviceReading.current || linkRef.current !== 'connected') return;
    const mine = session.current;
    deviceReading.current = true;
    try {
      const points = await invoke('read_all');
      if (mine !== session.current) return;
      answered();
      const now = Date.now();
      setDevicePoints((known) => mergeRead(known, Array.isArray(points) ? points : [], now));
    } catch (error) {
      if (mine !== session.current) return;
      const text = errorText(error);
      commandFailed(text, mine, setLastError(text));
    } finally {
      deviceReading.current = false;
    }
  }, [answered, commandFailed, setLastError]);

  const pollOnce = useCallback(async () => {
    await readOnce();
    if (deviceShown.current) await readDevice();
  }, [readDevice, readOnce]);

  // Each tick starts a read whether or not the last one has finished; the back end queues them.
  const startPolling = useCallback(
    (ms: number) => {
      stopPolling();
      pollTimer.current = setInterval(() => void pollOnce(), ms);
      void pollOnce();
    },
    [pollOnce, stopPolling],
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
      appendLog('info', `Polling ${f.points.length} points every ${pollMs}ms`);
    },
    [appendLog, linkUp, setLastError, setLink],
  );

  const resume = useCallback(
    (config: Dnp3Config) => {
      if (linkRef.current !== 'disconnected') return;
      // The back end keeps no poll period of the page's: the form's is taken up.
      const pollMs = pollPeriod(formRef.current.pollInterval);
      const next: ConnectionForm = {
        ...formRef.current,
        host: config.host,
        port: config.port ?? formRef.current.port,
        masterAddress: config.master_address ?? formRef.current.masterAddress,
        outstationAddress: config.outstation_address ?? formRef.current.outstationAddress,
        pollInterval: pollMs,
        profile: config.profile ?? 'tavrin',
      };
      setForm(next);
      formRef.current = next;
      setFormGeneration((g) => g + 1);
      linkConfig.current = { config, pollMs };
      appendLog('info', `Connected to ${config.host}:${next.port} before this page was loaded`);
      linkUp(pollMs);
    },
    [appendLog, linkUp],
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
    setDevicePoints(new Map());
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

  const devicePointsRef = useRef(devicePoints);
  devicePointsRef.current = devicePoints;

  const pointName = useCallback((key: string) => {
    const named = formRef.current.points.find((p) => tagKey(p) === key);
    if (named) return named.name;
    const known = devicePointsRef.current.get(key)?.point;
    const [type, index] = key.split(':');
    return known ? defaultPointName(known.type, known.index) : `${type} ${index}`;
  }, []);

  const addEvents = useCallback((incoming: NewEvent[]) => {
    if (incoming.length === 0) return;
    const first = nextEventId.current;
    nextEventId.current += incoming.length;
    setEvents((list) => withEvents(list, incoming, first, eventLimit));
  }, []);

  // The tags a class scan asks about: the monitored points, then every other point the device has
  // reported, so the scan's events are not lost for points nobody monitors.
  const scanTags = useCallback((): Dnp3Point[] => {
    const tags = [...formRef.current.points];
    const named = new Set(tags.map(tagKey));
    for (const [key, { point }] of devicePointsRef.current) {
      if (!named.has(key)) tags.push(tagOf(point, defaultPointName(point.type, point.index)));
    }
    return tags;
  }, []);

  // Unsolicited responses: their points are events, and the device's present values too.
  useEffect(
    () =>
      listen('unsolicited', (points) => {
        if (linkRef.current !== 'connected' || !Array.isArray(points)) return;
        const now = Date.now();
        addEvents(unsolicitedEvents(points, pointName, now));
        setDevicePoints((known) => mergeRead(known, points, now));
        appendLog('rx', `Unsolicited response with ${points.length} points`);
      }),
    [addEvents, appendLog, pointName],
  );

  // A standard integrity poll reads the event classes too: the events it took go in the list.
  useEffect(
    () =>
      listen('polled_events', (points) => {
        if (linkRef.current !== 'connected' || !Array.isArray(points)) return;
        addEvents(unsolicitedEvents(points, pointName, Date.now(), 'poll'));
      }),
    [addEvents, pointName],
  );

  const classScan = useCallback(
    async (eventClass: 1 | 2 | 3) => {
      if (!connectedRef.current) return;
      const mine = session.current;
      appendLog('tx', `Class ${eventClass} event scan`);
      try {
        // Every event, not one per point: the count logged is then the events the answer carried for
        // the points this page knows, as the frames show them.
        const events = await invoke('event_scan', { class: eventClass, tags: scanTags(), every_event: true });
        answered();
        appendLog('rx', `Class ${eventClass} scan returned ${Array.isArray(events) ? events.length : 0} events`);
        if (mine === session.current && Array.isArray(events)) addEvents(scanEvents(events, eventClass, Date.now(), pointName));
      } catch (error) {
        const text = errorText(error);
        void logFailure(`Class ${eventClass} scan failed: ${text}`);
        commandFailed(text, mine);
        return;
      }
      await readOnce();
    },
    [addEvents, answered, appendLog, commandFailed, logFailure, pointName, readOnce, scanTags],
  );

  const deviceCommand = useCallback(
    async (command: DeviceCommand) => {
      if (!connectedRef.current) return;
      const mine = session.current;
      const texts = deviceCommandTexts[command];
      appendLog('tx', texts.sent);
      try {
        const result = await invoke(command);
        answered();
        appendLog('rx', texts.acknowledged + restartDelayText(result));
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
      const point = formRef.current.points.find((p) => p.name === name);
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

  const operate = useCallback(
    async (command: Operate) => {
      const mine = session.current;
      const { tag, select } = command;
      const how = select ? ' (select before operate)' : '';
      try {
        if (command.kind === 'binary') {
          const texts = controlTexts[command.control];
          // Times other than the back end's own go with the command, and the log names them.
          const pulse = command.pulse;
          const timed = pulse !== undefined && (pulse.onMs !== defaultPulse.onMs || pulse.offMs !== defaultPulse.offMs);
          const times = timed ? ` (${pulse.onMs} ms on, ${pulse.offMs} ms off)` : '';
          appendLog('tx', `Operate ${texts.label} on ${tag.name}${times}${how}`);
          await invoke('write_tag', {
            tag,
            value: { point: tag, value: texts.on ? 1 : 0 },
            control: command.control,
            select,
            ...(timed ? { on_time_ms: pulse.onMs, off_time_ms: pulse.offMs } : {}),
          });
        } else {
          appendLog('tx', `Write ${command.value} to ${tag.name} as ${variationTexts[command.variation]}${how}`);
          await invoke('write_analog', { index: tag.index, value: command.value, variation: command.variation, select });
        }
      } catch (error) {
        const reason = errorText(error);
        void logFailure(`Operate failed: ${reason}`);
        commandFailed(reason, mine);
        return;
      }
      answered();
      appendLog('rx', `Operate confirmed for ${tag.name}`);
      if (mine === session.current) await readOnce().then(() => (deviceShown.current ? readDevice() : undefined));
    },
    [answered, appendLog, commandFailed, logFailure, readDevice, readOnce],
  );

  const setMonitored = useCallback((points: readonly Dnp3Point[]) => {
    const next = { ...formRef.current, points };
    formRef.current = next;
    setForm(next);
    // The table follows the new list at once rather than at the next poll.
    setValues([]);
    if (linkRef.current === 'connected') void readOnce();
  }, [readOnce]);

  const addMonitored = useCallback(
    (point: DevicePoint, name: string) => {
      const list = formRef.current.points;
      const key = pointKey(point.type, point.index);
      if (list.some((p) => tagKey(p) === key || p.name === name)) return;
      setMonitored([...list, tagOf(point, name)]);
    },
    [setMonitored],
  );
  const removeMonitored = useCallback(
    (name: string) => setMonitored(formRef.current.points.filter((p) => p.name !== name)),
    [setMonitored],
  );
  const resetMonitored = useCallback(() => setMonitored(monitoredPoints), [setMonitored]);

  const setDeviceShown = useCallback(
    (shown: boolean) => {
      deviceShown.current = shown;
      if (shown) void readDevice();
    },
    [readDevice],
  );
  const clearEvents = useCallback(() => setEvents([]), []);
  const eventsRef = useRef(events);
  eventsRef.current = events;
  const exportEvents = useCallback((nameOf?: (e: DeviceEvent) => string) => {
    const list = eventsRef.current;
    if (list.length === 0) return;
    const now = new Date();
    const stamp = `${localDate(now.getTime())}-${String(now.getHours()).padStart(2, '0')}${String(now.getMinutes()).padStart(2, '0')}${String(now.getSeconds()).padStart(2, '0')}`;
    const fileName = `dnp3-events-${stamp}.csv`;
    platform.download(fileName, eventsCsv(list, nameOf), 'text/csv');
    appendLog('info', `Events exported to ${fileName} (${list.length} events)`);
  }, [appendLog]);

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

  const rows = useMemo(() => pointRows(values, form.points), [values, form.points]);
  const wireProfile = link === 'disconnected' || link === 'connecting' ? form.profile : (linkConfig.current?.config.profile ?? form.profile);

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
    operate,
    wireProfile,
    profiles,
    monitored: form.points,
    addMonitored,
    removeMonitored,
    resetMonitored,
    monitoredIsDefault: samePoints(form.points, monitoredPoints),
    devicePoints,
    pointName,
    readDevice,
    setDeviceShown,
    events,
    clearEvents,
    exportEvents,
    resume,
  };
}
