import { useState } from 'react';
import { LogContext, LogStore } from '../shared/log';
import { Shell } from './Shell';

export function App({ logStore }: { logStore?: LogStore }) {
  const [store] = useState(() => logStore ?? new LogStore());
  return (
    <LogContext.Provider value={store}>
      <Shell />
    </LogContext.Provider>
  );
}
