import { createContext, useContext, useSyncExternalStore } from 'react';
import { LogStore } from './logStore';

export { LogStore } from './logStore';
export type { AppendLog, LogDirection, LogEntry } from './logStore';

export const LogContext = createContext<LogStore | null>(null);

export function useLogStore(): LogStore {
  const store = useContext(LogContext);
  if (!store) throw new Error('useLogStore needs a LogContext provider');
  return store;
}

/** Re-renders the caller on every change of the log; returns the store. */
export function useLogVersion(store: LogStore): number {
  return useSyncExternalStore(store.subscribe, store.getVersion);
}
