export function StatusBar({
  connected,
  latency,
  pollCount,
  lastError,
}: {
  connected: boolean;
  latency: number;
  pollCount: number;
  lastError: string | null;
}) {
  return (
    <footer className="status-bar">
      <span className="status-item">
        <span className={connected ? 'status-dot on' : 'status-dot'} aria-hidden="true" />
        {connected ? 'Connected' : 'Disconnected'}
      </span>
      {connected && <span className="status-item">{latency}ms</span>}
      {connected && <span className="status-item">{pollCount.toLocaleString()} polls</span>}
      {lastError && (
        <span className="status-item status-error" role="alert">
          {lastError}
        </span>
      )}
    </footer>
  );
}
