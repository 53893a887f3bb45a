import { Info, LogOut } from 'lucide-react';

export function Header({
  connected,
  onDisconnect,
  onAbout,
}: {
  connected: boolean;
  onDisconnect: () => void;
  onAbout: () => void;
}) {
  return (
    <header className="app-header">
      <h1 className="app-title">DNP3 Tavrin</h1>
      <div className="header-actions">
        {connected && (
          <button type="button" className="header-disconnect" aria-label="Disconnect" onClick={onDisconnect}>
            <LogOut size={13} aria-hidden="true" />
            Disconnect
          </button>
        )}
        <button type="button" className="header-info" aria-label="Info" onClick={onAbout}>
          <Info size={15} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
