import { useCallback, useRef, useState } from 'react';
import { errorText, invoke, type SimDnp3Profile } from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import { useInterval } from '../../shared/hooks/useInterval';
import { builtInTemplates } from './builtIn';
import {
  findTemplate,
  initialTickMs,
  liveValuesMs,
  readCustomTemplates,
  templateNeeds,
  type PointNeeds,
} from './templates';

export interface Simulation {
  builtIn: readonly SimDnp3Profile[];
  custom: readonly SimDnp3Profile[];
  selected: SimDnp3Profile | null;
  running: boolean;
  tickMs: number;
  setTickMs: (ms: number) => void;
  liveValues: Array<number | null>;
  /** Picks the template with this `id`; the empty id changes nothing. */
  choose: (id: string) => Promise<void>;
  play: () => Promise<void>;
  pause: () => Promise<void>;
  /** Called before the server stops: halts a running simulation, ignoring a failure. */
  haltForServerStop: () => Promise<void>;
  /** Takes up the template the back end holds (a page loaded after it was chosen), running or paused. */
  resume: (template: SimDnp3Profile, running: boolean, intervalMs: number | null) => void;
}

export interface SimulationOptions {
  appendLog: AppendLog;
  serverRunning: boolean;
  raiseCounts: (needs: PointNeeds) => void;
}

export function useSimulation({ appendLog, serverRunning, raiseCounts }: SimulationOptions): Simulation {
  const [custom] = useState(readCustomTemplates);
  const [selected, setSelected] = useState<SimDnp3Profile | null>(null);
  const [running, setRunning] = useState(false);
  const [tickMs, setTickMs] = useState(initialTickMs);
  const [liveValues, setLiveValues] = useState<Array<number | null>>([]);
  const runningRef = useRef(running);
  runningRef.current = running;

  const choose = useCallback(
    async (id: string) => {
      if (id === '') return;
      const template = findTemplate(id, custom);
      if (!template) return;
      setSelected(template);
      setRunning(false);
      raiseCounts(templateNeeds(template));
      if (!serverRunning) return;
      try {
        await invoke('sim_load_profile', { profile: template });
        appendLog('info', `Loaded template: ${template.name}`);
      } catch (error) {
        appendLog('error', `Load template failed: ${errorText(error)}`);
      }
    },
    [custom, serverRunning, raiseCounts, appendLog],
  );

  const play = useCallback(async () => {
    if (!selected) return;
    try {
      await invoke('sim_start', { profile: selected, intervalMs: tickMs });
      setRunning(true);
      appendLog('info', `Simulation started (${tickMs}ms tick)`);
    } catch (error) {
      appendLog('error', `Sim start failed: ${errorText(error)}`);
    }
  }, [selected, tickMs, appendLog]);

  const pause = useCallback(async () => {
    try {
      await invoke('sim_stop');
      setRunning(false);
      appendLog('info', 'Simulation paused');
    } catch (error) {
      appendLog('error', `Sim stop failed: ${errorText(error)}`);
    }
  }, [appendLog]);

  const haltForServerStop = useCallback(async () => {
    if (!runningRef.current) return;
    try {
      await invoke('sim_stop');
    } catch {
      // The server stops all the same.
    }
    setRunning(false);
  }, []);

  const resume = useCallback(
    (template: SimDnp3Profile, running: boolean, intervalMs: number | null) => {
      // The page's own copy where it has the template, so the list shows it chosen.
      setSelected(findTemplate(template.id, custom) ?? template);
      setRunning(running);
      if (running && intervalMs !== null) setTickMs(intervalMs);
      if (running) appendLog('info', `Simulation running: ${template.name}`);
    },
    [custom, appendLog],
  );

  useInterval(
    () => {
      invoke('sim_read_values').then(
        (values) => {
          if (Array.isArray(values) && values.length > 0) setLiveValues(values);
        },
        () => {},
      );
    },
    liveValuesMs,
    selected !== null && serverRunning,
  );

  return {
    builtIn: builtInTemplates,
    custom,
    selected,
    running,
    tickMs,
    setTickMs,
    liveValues,
    choose,
    play,
    pause,
    haltForServerStop,
    resume,
  };
}
