import type { AppendLog } from '../../shared/log';

/** What the shell shows of the master session: connection, round trip, polls and last error. */
export interface MasterSession {
  connected: boolean;
  latency: number;
  pollCount: number;
  lastError: string | null;
  disconnect: () => void;
}

// The master view is still to come; until then the session stays disconnected.
export function useMasterSession(_appendLog: AppendLog): MasterSession {
  return { connected: false, latency: 0, pollCount: 0, lastError: null, disconnect: () => {} };
}
