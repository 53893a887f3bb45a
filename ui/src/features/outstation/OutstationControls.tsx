import { useRef } from 'react';
import { NumberField, ProtocolField } from '../../shared/form/NumberField';
import { clockTime } from '../../shared/format/time';
import { eventPointText, eventValueText, numberSettings, settingProblems, shownEventCount, type NumberSetting } from './points';
import { StationList } from './StationList';
import type { OutstationServer } from './useOutstationServer';
import type { Station } from './useStation';

function SettingField({ field, server }: { field: NumberSetting; server: OutstationServer }) {
  const { label, rule } = numberSettings[field];
  return (
    <NumberField
      label={label}
      rule={rule}
      value={server.settings[field]}
      disabled={server.running}
      onChange={(value) => server.setSetting(field, value)}
    />
  );
}

export interface OutstationControlsProps {
  server: OutstationServer;
  station: Station;
  /** The stop action, which also halts a running simulation. */
  onStop: () => void;
}

export function OutstationControls({ server, station, onStop }: OutstationControlsProps) {
  const pointCount = server.analog.length + server.binary.length + server.counters.length;
  const lastEvents = server.events.slice(-shownEventCount);
  const fields = useRef<HTMLDivElement>(null);
  const start = () => {
    if (settingProblems(server.settings).length > 0) {
      // Nothing is sent; the first setting that needs the user's attention gets the focus.
      fields.current?.querySelector<HTMLInputElement>('input[aria-invalid="true"]')?.focus();
      return;
    }
    void server.start();
  };
  return (
    <div className="outstation-controls">
      <section className="panel-section" aria-labelledby="outstation-server-heading">
        <h2 id="outstation-server-heading" className="section-heading">
          Outstation Server
        </h2>
        <div className="fields" ref={fields}>
          <SettingField field="port" server={server} />
          <div className="field-row">
            <SettingField field="masterAddress" server={server} />
            <SettingField field="outstationAddress" server={server} />
          </div>
          <div className="field-row tight">
            <SettingField field="analogCount" server={server} />
            <SettingField field="binaryCount" server={server} />
            <SettingField field="counterCount" server={server} />
          </div>
          <ProtocolField value={server.settings.profile} disabled={server.running} onChange={server.setProfile} />
        </div>
      </section>
      {server.running ? (
        <button type="button" className="btn btn-danger-outline full" onClick={onStop}>
          Stop Server
        </button>
      ) : (
        <button type="button" className="btn btn-accent full" onClick={start}>
          Start Server
        </button>
      )}
      {server.running && server.target === null && (
        <p className="note">
          {pointCount} points active. External masters can connect on port {server.settings.port}.
        </p>
      )}
      <StationList station={station} serverRunning={server.running} />
      {server.shownRunning && (
        <section className="panel-section" aria-labelledby="event-buffer-heading">
          <h2 id="event-buffer-heading" className="section-heading">
            Event Buffer (SOE){server.target !== null && ` · ${server.target}`}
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
