import { X } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { ConfirmDialog } from '../../shared/dialog/ConfirmDialog';
import { NumberField, ProtocolField } from '../../shared/form/NumberField';
import { profileLabel } from '../../shared/form/numbers';
import { reconnectText } from './link';
import { formProblems, numberFields } from './profiles';
import type { DeviceCommand, MasterSession } from './useMasterSession';
import './master.css';

interface Confirmation {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => void;
}

const restartConfirmations: Record<'cold_restart' | 'warm_restart', Omit<Confirmation, 'onConfirm'>> = {
  cold_restart: {
    title: 'Cold restart the outstation?',
    message: 'The outstation restarts completely. The events it has buffered are discarded.',
    confirmLabel: 'Cold Restart',
  },
  warm_restart: {
    title: 'Warm restart the outstation?',
    message: 'The outstation restarts its application. The events it has buffered are discarded.',
    confirmLabel: 'Warm Restart',
  },
};

function ProfileArea({ session, confirm }: { session: MasterSession; confirm: (c: Confirmation) => void }) {
  const { profiles } = session;
  const { selected, modified } = profiles;
  const [newName, setNewName] = useState('');
  const locked = session.link !== 'disconnected' && session.link !== 'connecting';
  const invalid = formProblems(session.form).length > 0;

  const saveNew = () => {
    if (newName.trim() === '' || invalid) return;
    profiles.save(newName);
    setNewName('');
  };

  const askDelete = (name: string) =>
    confirm({
      title: `Delete profile "${name}"?`,
      message: 'You can restore it until the profiles change again.',
      confirmLabel: 'Delete',
      onConfirm: () => profiles.remove(name),
    });

  return (
    <div className="profile-area">
      <select
        className="full"
        aria-label="Connection profile"
        disabled={locked}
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
          <button type="button" className="btn btn-outline double" disabled={invalid} onClick={() => profiles.save(selected)}>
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
          <button type="button" className="btn btn-danger-outline grow" onClick={() => askDelete(selected)}>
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
          <button type="submit" className="btn btn-outline fixed" disabled={newName.trim() === '' || invalid}>
            Save Profile
          </button>
        </form>
      )}
      {profiles.deleted !== null && (
        <div className="profile-restore" role="status">
          <span className="profile-restore-text">Profile "{profiles.deleted}" deleted.</span>
          <button type="button" className="btn btn-outline fixed" onClick={profiles.restore}>
            Restore
          </button>
        </div>
      )}
    </div>
  );
}

/** The lost link's state where the connect button stands: the countdown to the next attempt, and Cancel. */
function LostLink({ session }: { session: MasterSession }) {
  const text = reconnectText(session.reconnect) ?? 'Reconnecting…';
  return (
    <div className="lost-link" role="status" aria-label="Connection lost">
      <span className="lost-link-text">
        <span className="lost-link-title">Connection lost</span>
        <span className="lost-link-next">{text}</span>
      </span>
      <button type="button" className="btn btn-outline" onClick={session.cancelReconnect}>
        Cancel
      </button>
    </div>
  );
}

export function MasterControls({ session }: { session: MasterSession }) {
  const formRef = useRef<HTMLFormElement>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const locked = session.link === 'connected' || session.link === 'lost';

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (session.link !== 'disconnected') return;
    if (formProblems(session.form).length > 0) {
      // Nothing is sent; the first field that needs the user's attention gets the focus.
      formRef.current?.querySelector<HTMLInputElement>('input[aria-invalid="true"]')?.focus();
      return;
    }
    void session.connect();
  };

  const askRestart = (command: 'cold_restart' | 'warm_restart') =>
    setConfirmation({ ...restartConfirmations[command], onConfirm: () => void session.deviceCommand(command) });
  const send = (command: DeviceCommand) => () => void session.deviceCommand(command);

  const offer = session.profileOffer;
  return (
    <div className="master-controls">
      <ProfileArea session={session} confirm={setConfirmation} />
      <section aria-labelledby="connection-heading">
        <h2 id="connection-heading" className="section-heading">
          Connection
        </h2>
        <form ref={formRef} className="connection-form" key={session.formGeneration} onSubmit={submit} noValidate>
          <label className="field">
            <span className="field-label">IP Address</span>
            <input
              type="text"
              defaultValue={session.form.host}
              disabled={locked}
              onChange={(e) => session.setField('host', e.target.value)}
            />
          </label>
          {numberFields.map((f) => (
            <NumberField
              key={f.key}
              label={f.label}
              rule={f.rule}
              value={session.form[f.key]}
              disabled={locked}
              onChange={(value) => session.setField(f.key, value)}
            />
          ))}
          <ProtocolField value={session.form.profile} disabled={locked} onChange={(p) => session.setField('profile', p)} />
          <div className="connection-actions">
            {session.link === 'connected' ? (
              <button type="button" className="btn btn-danger-outline full" onClick={session.disconnect}>
                Disconnect
              </button>
            ) : session.link === 'lost' ? (
              <LostLink session={session} />
            ) : session.link === 'connecting' ? (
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
          {offer && (session.link === 'disconnected' || session.link === 'lost') && (
            <div className="profile-offer" role="note" aria-label="Protocol hint">
              {/* The hint itself is in the log; here only what it points to. */}
              <p className="profile-offer-text" title={offer.hint}>
                The outstation may speak {profileLabel(offer.profile)}.
              </p>
              <button type="button" className="btn btn-outline accent-text full" onClick={() => void session.acceptProfileOffer()}>
                Switch to {profileLabel(offer.profile)} and connect
              </button>
            </div>
          )}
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
            <button type="button" className="btn btn-outline accent-text full" onClick={send('time_sync')}>
              Time Sync
            </button>
            <div className="button-row">
              <button type="button" className="btn btn-outline warn-text grow" onClick={() => askRestart('cold_restart')}>
                Cold Restart
              </button>
              <button type="button" className="btn btn-outline warn-text grow" onClick={() => askRestart('warm_restart')}>
                Warm Restart
              </button>
            </div>
            <button type="button" className="btn btn-outline muted-text full" onClick={send('freeze_counters')}>
              Freeze Counters
            </button>
          </div>
        </section>
      )}
      {confirmation && (
        <ConfirmDialog
          title={confirmation.title}
          message={confirmation.message}
          confirmLabel={confirmation.confirmLabel}
          onConfirm={confirmation.onConfirm}
          onCancel={() => setConfirmation(null)}
        />
      )}
    </div>
  );
}
