import { X } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { fieldNumber, type ConnectionForm } from './profiles';
import type { MasterSession } from './useMasterSession';
import './master.css';

type NumberKey = Exclude<keyof ConnectionForm, 'host'>;

function NumberField({ session, field, label }: { session: MasterSession; field: NumberKey; label: string }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input
        className="mono-input"
        type="number"
        defaultValue={session.form[field]}
        disabled={session.connected}
        onChange={(e) => session.setField(field, fieldNumber(e.target.value))}
      />
    </label>
  );
}

function ProfileArea({ session }: { session: MasterSession }) {
  const { profiles } = session;
  const { selected, modified } = profiles;
  const [newName, setNewName] = useState('');

  const saveNew = () => {
    if (newName.trim() === '') return;
    profiles.save(newName);
    setNewName('');
  };

  return (
    <div className="profile-area">
      <select
        className="full"
        aria-label="Connection profile"
        disabled={session.connected}
        value={selected ?? ''}
        onChange={(e) => (e.target.value === '' ? profiles.deselect() : profiles.load(e.target.value))}
      >
        <option value="">-- NEW --</option>
        {profiles.list.map((p, i) => (
          <option key={i} value={p.name}>
            {p.name}
          </option>
        ))}
      </select>
      {selected !== null && (
        <div className={modified ? 'profile-badge modified' : 'profile-badge saved'} role="status" aria-label="Profile state">
          <span className="profile-badge-name">{selected}</span>
          <span className="profile-badge-state">{modified ? 'Modified' : 'Saved'}</span>
        </div>
      )}
      {selected !== null && modified && (
        <div className="profile-actions">
          <button type="button" className="btn btn-outline double" onClick={() => profiles.save(selected)}>
            Save
          </button>
          <button type="button" className="btn btn-outline" onClick={() => profiles.load(selected)}>
            Revert
          </button>
        </div>
      )}
      {selected !== null && !modified && (
        <div className="profile-actions">
          <button type="button" className="btn btn-outline grow" onClick={profiles.deselect}>
            Save as New
          </button>
          <button type="button" className="btn btn-danger-outline grow" onClick={() => profiles.remove(selected)}>
            Delete
          </button>
        </div>
      )}
      {selected === null && (
        <form
          className="profile-actions"
          onSubmit={(e) => {
            e.preventDefault();
            saveNew();
          }}
        >
          <input
            className="profile-name"
            aria-label="New profile name"
            placeholder="Profile name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
          />
          <button type="submit" className="btn btn-outline fixed" disabled={newName.trim() === ''}>
            Save Profile
          </button>
        </form>
      )}
    </div>
  );
}

export function MasterControls({ session }: { session: MasterSession }) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!session.connected && !session.connecting) void session.connect();
  };

  return (
    <div className="master-controls">
      <ProfileArea session={session} />
      <section aria-labelledby="connection-heading">
        <h2 id="connection-heading" className="section-heading">
          Connection
        </h2>
        <form className="connection-form" key={session.formGeneration} onSubmit={submit}>
          <label className="field">
            <span className="field-label">IP Address</span>
            <input
              type="text"
              defaultValue={session.form.host}
              disabled={session.connected}
              onChange={(e) => session.setField('host', e.target.value)}
            />
          </label>
          <NumberField session={session} field="port" label="Port" />
          <NumberField session={session} field="masterAddress" label="Master Address" />
          <NumberField session={session} field="outstationAddress" label="Outstation Address" />
          <NumberField session={session} field="pollInterval" label="Poll Interval (ms)" />
          <div className="connection-actions">
            {session.connected ? (
              <button type="button" className="btn btn-danger-outline full" onClick={session.disconnect}>
                Disconnect
              </button>
            ) : session.connecting ? (
              <>
                <button type="button" className="btn btn-accent connecting" disabled>
                  Connecting…
                </button>
                <button type="button" className="btn btn-outline cancel" aria-label="Cancel connection" onClick={session.cancel}>
                  <X size={13} aria-hidden="true" />
                </button>
              </>
            ) : (
              <button type="submit" className="btn btn-accent full">
                Connect
              </button>
            )}
          </div>
        </form>
      </section>
      {session.connected && (
        <section aria-labelledby="class-polling-heading">
          <h2 id="class-polling-heading" className="section-heading">
            Class Polling
          </h2>
          <div className="button-row">
            {([1, 2, 3] as const).map((n) => (
              <button key={n} type="button" className="btn btn-outline accent-text grow" onClick={() => void session.classScan(n)}>
                Class {n}
              </button>
            ))}
          </div>
        </section>
      )}
      {session.connected && (
        <section aria-labelledby="device-controls-heading">
          <h2 id="device-controls-heading" className="section-heading">
            Device Controls
          </h2>
          <div className="device-controls">
            <button type="button" className="btn btn-outline accent-text full" onClick={() => void session.deviceCommand('time_sync')}>
              Time Sync
            </button>
            <div className="button-row">
              <button type="button" className="btn btn-outline warn-text grow" onClick={() => void session.deviceCommand('cold_restart')}>
                Cold Restart
              </button>
              <button type="button" className="btn btn-outline warn-text grow" onClick={() => void session.deviceCommand('warm_restart')}>
                Warm Restart
              </button>
            </div>
            <button type="button" className="btn btn-outline muted-text full" onClick={() => void session.deviceCommand('freeze_counters')}>
              Freeze Counters
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
