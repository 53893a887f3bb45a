import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../../shared/bridge';
import type { AppendLog } from '../../shared/log';
import { platform } from '../../shared/platform';
import { base64Octets } from './frameModel';
import { FrameStore } from './frameStore';

export const savedStatusMs = 3000;
export const errorStatusMs = 6000;
export const captureType = 'application/x-pcapng';
/** Frames one take asks for; a take that leaves more asks again at once. */
export const framesPerTake = 2000;

export interface TraceStatus {
  text: string;
  error: boolean;
}

/** The frame trace: the frames received, the back end's trace switch, clearing and the capture export. */
export interface FrameTrace {
  store: FrameStore;
  /** Whether the back end traces, as its last answer said. Off at start, as in the back end. */
  enabled: boolean;
  /** A change of the switch is on its way. */
  switching: boolean;
  setEnabled: (enabled: boolean) => Promise<void>;
  clear: () => Promise<void>;
  exportCapture: () => Promise<void>;
  status: TraceStatus | null;
}

/**
 * Follows the trace for the life of the shell, so frames keep arriving whichever tab is shown. The
 * back end says when it has new frames and the page takes them, from the last one it has: a page
 * that falls behind misses frames (counted as dropped) instead of having them queued for it.
 * `appendLog` hears of every capture saved, as it does of every log export.
 */
export function useFrameTrace(appendLog: AppendLog): FrameTrace {
  const [store] = useState(() => new FrameStore());
  const [enabled, setEnabledState] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [status, setStatusState] = useState<TraceStatus | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // The last frame taken, and the frames missed since the trace was switched on or cleared.
  const after = useRef(0);
  const missed = useRef(0);
  const taking = useRef(false);
  const takeAgain = useRef(false);

  const take = useCallback(async () => {
    if (taking.current) {
      takeAgain.current = true;
      return;
    }
    taking.current = true;
    try {
      do {
        takeAgain.current = false;
        for (;;) {
          const taken = await invoke('trace_frames', { after: after.current, max: framesPerTake });
          const frames = Array.isArray(taken?.frames) ? taken.frames : [];
          if (frames.length > 0) after.current = frames[frames.length - 1].id;
          if (typeof taken?.missed === 'number') missed.current += taken.missed;
          store.receive({ frames, dropped: missed.current });
          if (!taken?.more || frames.length === 0) break;
        }
      } while (takeAgain.current);
    } catch {
      // The next notice takes them.
    } finally {
      taking.current = false;
    }
  }, [store]);

  useEffect(() => listen('frame-trace', () => void take()), [take]);
  useEffect(
    () => () => {
      if (statusTimer.current !== null) clearTimeout(statusTimer.current);
    },
    [],
  );

  const showStatus = useCallback((text: string, error: boolean) => {
    if (statusTimer.current !== null) clearTimeout(statusTimer.current);
    setStatusState({ text, error });
    statusTimer.current = setTimeout(() => {
      statusTimer.current = null;
      setStatusState(null);
    }, error ? errorStatusMs : savedStatusMs);
  }, []);

  const setEnabled = useCallback(
    async (next: boolean) => {
      setSwitching(true);
      try {
        const result = await invoke('trace_set_enabled', { enabled: next });
        if (next) missed.current = 0;
        setEnabledState(typeof result?.enabled === 'boolean' ? result.enabled : next);
        // What is kept already (a page that comes after another), or the last frames before the stop.
        void take();
      } catch (error) {
        showStatus(`Trace ${next ? 'on' : 'off'} failed: ${errorText(error)}`, true);
      } finally {
        setSwitching(false);
      }
    },
    [showStatus, take],
  );

  // The page's list empties at once; the back end's copy (what an export would save) follows.
  const clear = useCallback(async () => {
    store.clear();
    missed.current = 0;
    try {
      await invoke('trace_clear');
    } catch (error) {
      showStatus(`Clear failed: ${errorText(error)}`, true);
    }
  }, [store, showStatus]);

  const exportCapture = useCallback(async () => {
    let capture;
    try {
      capture = await invoke('trace_export');
    } catch (error) {
      showStatus(errorText(error), true);
      return;
    }
    try {
      platform.download(capture.fileName, base64Octets(capture.base64), captureType);
    } catch (error) {
      showStatus(`Export failed: ${errorText(error)}`, true);
      return;
    }
    // The capture is the back end's copy, not the list: say which frames it holds.
    showStatus(
      `Saved: ~/Downloads/${capture.fileName} (${capture.frames.toLocaleString()} frames, the newest the program keeps, unfiltered)`,
      false,
    );
    appendLog('info', `Trace exported to ${capture.fileName} (${capture.frames} frames)`);
  }, [appendLog, showStatus]);

  return useMemo(
    () => ({ store, enabled, switching, setEnabled, clear, exportCapture, status }),
    [store, enabled, switching, setEnabled, clear, exportCapture, status],
  );
}
