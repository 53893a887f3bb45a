import { useId, type KeyboardEvent } from 'react';
import type { StationEntry, StationOutstationStatus } from '../../shared/bridge';
import type { Station, StationRow } from './useStation';
import './station.css';

/** "127.0.0.1:20001", "[::1]:20001". */
function hostPort(address: string, port: number): string {
  return address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
}

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

/** Where the outstation listens: the bound port once it runs, else the file's (0: one the system chooses at start). */
export function whereText(entry: StationEntry, status: StationOutstationStatus | null): string {
  const at = status
    ? hostPort(status.address, status.port)
    : entry.port === 0
      ? `${entry.bind_addr}, a free port`
      : hostPort(entry.bind_addr, entry.port);
  return `${at} · address ${entry.outstation_address}`;
}

/** The status words of one outstation, in the order the list shows them. */
export function statusWords(row: StationRow): string[] {
  const { entry, status } = row;
  if (!status) return ['Not started'];
  if (!status.listening) return ['Stopped', plural(status.requests, 'request', 'requests')];
  const words = [
    'Listening',
    status.connected ? `master ${status.master_peer ?? 'connected'}` : 'no master',
    plural(status.requests, 'request', 'requests'),
    plural(status.events_buffered, 'event buffered', 'events buffered'),
  ];
  if (status.events_dropped > 0) words.push(`${status.events_dropped} dropped`);
  if (entry.template !== null) words.push(status.simulation_running ? 'simulation running' : 'simulation stopped');
  return words;
}

export interface StationListProps {
  station: Station;
  /** The single outstation runs, so the panes may show it again instead of a station outstation. */
  serverRunning: boolean;
}

/**
 * The station: its file loaded and started from here, and each outstation with what it is doing.
 * The outstations are a list box (one tab stop, the arrows, Home and End move the selection); the
 * one selected is the one the points, events and log panes show.
 */
export function StationList({ station, serverRunning }: StationListProps) {
  const ids = useId();
  const pathId = useId();
  const { rows, selected, running } = station;
  const selectedIndex = rows.findIndex((row) => row.entry.name === selected);
  const optionId = (index: number) => `${ids}-outstation-${index}`;
  const selectable = running;

  const onKeyDown = (event: KeyboardEvent) => {
    if (!selectable || rows.length === 0) return;
    const last = rows.length - 1;
    const moves: Record<string, number> = {
      ArrowDown: selectedIndex < 0 ? 0 : Math.min(last, selectedIndex + 1),
      ArrowUp: selectedIndex < 0 ? last : Math.max(0, selectedIndex - 1),
      Home: 0,
      End: last,
    };
    const next = moves[event.key];
    if (next === undefined) return;
    event.preventDefault();
    station.select(rows[next].entry.name);
    document.getElementById(optionId(next))?.scrollIntoView?.({ block: 'nearest' });
  };

  const selectedStatus = selectedIndex >= 0 ? rows[selectedIndex].status : null;
  return (
    <section className="panel-section station" aria-labelledby={`${ids}-heading`}>
      <h2 id={`${ids}-heading`} className="section-heading">
        Station
      </h2>
      <form
        className="station-file"
        onSubmit={(event) => {
          event.preventDefault();
          void station.load();
        }}
      >
        <label className="field-label" htmlFor={pathId}>
          Station File
        </label>
        <div className="station-file-row">
          <input
            id={pathId}
            className="mono-input"
            placeholder="/path/to/station.json"
            spellCheck={false}
            value={station.path}
            disabled={running}
            aria-invalid={station.problem !== null}
            aria-describedby={station.problem !== null ? `${ids}-problem` : undefined}
            onChange={(event) => station.setPath(event.target.value)}
          />
          <button type="submit" className="btn btn-outline" disabled={running || station.path.trim() === ''}>
            Load
          </button>
        </div>
      </form>
      {station.problem !== null && (
        <p className="field-problem station-problem" id={`${ids}-problem`} role="alert">
          {station.problem}
        </p>
      )}
      {rows.length > 0 && (
        <div
          className="station-list"
          role="listbox"
          aria-label="Station outstations"
          aria-disabled={!selectable || undefined}
          tabIndex={0}
          aria-activedescendant={selectedIndex >= 0 ? optionId(selectedIndex) : undefined}
          onKeyDown={onKeyDown}
        >
          {rows.map((row, index) => {
            const isSelected = index === selectedIndex;
            const words = statusWords(row);
            const down = row.status !== null && !row.status.listening;
            return (
              <div
                key={row.entry.name}
                id={optionId(index)}
                role="option"
                aria-selected={isSelected}
                className={`station-row${isSelected ? ' selected' : ''}${down ? ' down' : ''}`}
                onMouseDown={(event) => {
                  // Clicking a row selects it and keeps the keyboard in the list.
                  event.preventDefault();
                  (event.currentTarget.parentElement as HTMLElement | null)?.focus();
                }}
                onClick={() => selectable && station.select(row.entry.name)}
              >
                <div className="station-row-head">
                  <span className="station-name">{row.entry.name}</span>
                  <span className="station-profile">{row.entry.profile}</span>
                </div>
                <div className="station-where">{whereText(row.entry, row.status)}</div>
                <div className="station-status">
                  {words.map((word, i) => (
                    <span key={i} className={i === 0 ? `station-state${down ? ' down' : row.status ? ' up' : ''}` : undefined}>
                      {word}
                    </span>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      )}
      {station.loaded && !running && (
        <button type="button" className="btn btn-accent full" onClick={() => void station.start()}>
          Start Station
        </button>
      )}
      {running && (
        <div className="station-actions">
          {selected !== null && selectedStatus?.listening && (
            <button type="button" className="btn btn-outline full station-stop-one" onClick={() => void station.stop(selected)}>
              Stop {selected}
            </button>
          )}
          <button type="button" className="btn btn-danger-outline full" onClick={() => void station.stop()}>
            Stop Station
          </button>
        </div>
      )}
      {running && serverRunning && selected !== null && (
        <button type="button" className="btn btn-outline full" onClick={() => station.select(null)}>
          Show Outstation Server
        </button>
      )}
    </section>
  );
}
