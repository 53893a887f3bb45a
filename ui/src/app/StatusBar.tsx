/** What the status bar tells of the active mode's link. */
export type LinkStatus = 'connected' | 'disconnected' | 'lost';

const statusText: Record<LinkStatus, string> = {
  connected: 'Connected',
  disconnected: 'Disconnected',
  lost: 'Connection lost',
};

export function StatusBar({
  status,
  reconnectText,
  latency,
  pollCount,
  lastError,
}: {
  status: LinkStatus;
  /** While the link is lost: when the master tries again. */
  reconnectText?: string | null;
  latency: number;
  pollCount: number;
  lastError: string | null;
}) {
  const connected = status === 'connected';
  return (
    <footer className="status-bar">
      <span className="status-item">
        <span className={`status-dot ${status === 'connected' ? 'on' : status === 'lost' ? 'lost' : ''}`} aria-hidden="true" />
        {statusText[status]}
      </span>
      {status === 'lost' && reconnectText && <span className="status-item">{reconnectText}</span>}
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
