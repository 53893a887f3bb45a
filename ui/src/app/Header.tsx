import { Info, LogOut, Unplug } from 'lucide-react';
import { themeChoices, type ThemeChoice } from '../shared/theme/theme';

export function Header({
  connected,
  lost = false,
  onDisconnect,
  onAbout,
  theme,
  onTheme,
}: {
  connected: boolean;
  /** The master's link broke and it reconnects by itself; Disconnect stops that. */
  lost?: boolean;
  onDisconnect: () => void;
  onAbout: () => void;
  theme: ThemeChoice;
  onTheme: (theme: ThemeChoice) => void;
}) {
  return (
    <header className="app-header">
      <h1 className="app-title">DNP3 Tavrin</h1>
      <div className="header-actions">
        {lost && (
          <span className="header-lost" role="status">
            <Unplug size={14} aria-hidden="true" />
            <span className="header-lost-text">Connection lost</span>
          </span>
        )}
        {(connected || lost) && (
          <button type="button" className="header-disconnect" aria-label="Disconnect" onClick={onDisconnect}>
            <LogOut size={13} aria-hidden="true" />
            Disconnect
          </button>
        )}
        <select
          className="header-theme"
          aria-label="Theme"
          value={theme}
          onChange={(event) => onTheme(event.target.value as ThemeChoice)}
        >
          {themeChoices.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
        <button type="button" className="header-info" aria-label="Info" onClick={onAbout}>
          <Info size={15} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
