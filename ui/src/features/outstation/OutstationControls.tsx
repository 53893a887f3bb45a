import { clockTime } from '../../shared/format/time';
import { eventPointText, eventValueText, shownEventCount, type ServerSettings } from './points';
import type { OutstationServer } from './useOutstationServer';

interface FieldProps {
  label: string;
  field: keyof ServerSettings;
  server: OutstationServer;
}

function NumberField({ label, field, server }: FieldProps) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input
        className="mono-input"
        type="number"
        value={server.settings[field]}
        disabled={server.running}
        onChange={(e) => server.setSetting(field, e.target.value === '' ? 0 : Number(e.target.value))}
      />
    </label>
  );
}

export interface OutstationControlsProps {
  server: OutstationServer;
  /** The stop action, which also halts a running simulation. */
  onStop: () => void;
}

export function OutstationControls({ server, onStop }: OutstationControlsProps) {
  const pointCount = server.analog.length + server.binary.length + server.counters.length;
  const lastEvents = server.events.slice(-shownEventCount);
  return (
    <div className="outstation-controls">
      <section className="panel-section" aria-labelledby="outstation-server-heading">
        <h2 id="outstation-server-heading" className="section-heading">
          Outstation Server
        </h2>
        <div className="fields">
          <NumberField label="TCP Port" field="port" server={server} />
          <div className="field-row">
            <NumberField label="Master Addr" field="masterAddress" server={server} />
            <NumberField label="Outstation Addr" field="outstationAddress" server={server} />
          </div>
          <div className="field-row tight">
            <NumberField label="Analog Points" field="analogCount" server={server} />
            <NumberField label="Binary Points" field="binaryCount" server={server} />
            <NumberField label="Counters" field="counterCount" server={server} />
          </div>
        </div>
      </section>
      {server.running ? (
        <button type="button" className="btn btn-danger-outline full" onClick={onStop}>
          Stop Server
        </button>
      ) : (
        <button type="button" className="btn btn-accent full" onClick={() => void server.start()}>
          Start Server
        </button>
      )}
      {server.running && (
        <p className="note">
          {pointCount} points active. External masters can connect on port {server.settings.port}.
        </p>
      )}
      {server.running && (
        <section className="panel-section" aria-labelledby="event-buffer-heading">
          <h2 id="event-buffer-heading" className="section-heading">
            Event Buffer (SOE)
          </h2>
          <div className="event-box" tabIndex={0} role="region" aria-labelledby="event-buffer-heading">
            {lastEvents.length === 0 ? (
              'No events buffered yet'
            ) : (
              <ul aria-label="Buffered events">
                {lastEvents.map((event) => (
                  <li key={event.sequence} className="event-line">
                    <span className="event-class">C{event.class}</span>{' '}
                    <span className="event-point">{eventPointText(event)}</span>{' '}
                    <span>{eventValueText(event)}</span> <span className="event-time">{clockTime(event.timestamp)}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </section>
      )}
    </div>
  );
}
