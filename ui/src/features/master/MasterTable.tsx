import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Dnp3Point, PointTypeName } from '../../shared/bridge';
import { clockTimeMillis } from '../../shared/format/time';
import { DataTable, type Column } from '../../shared/table/DataTable';
import { ControlDialog } from './ControlDialog';
import {
  defaultPointName,
  deviceColumns,
  deviceRows,
  tagKey,
  tagOf,
  typeCounts,
  type DeviceRow,
} from './devicePoints';
import { deviceValueText, flagWords, pointKey } from './devicePoints';
import { eventTime, sourceText, type DeviceEvent } from './events';
import { pointColumns, type PointRow } from './points';
import type { MasterSession } from './useMasterSession';
import { WriteDialog } from './WriteDialog';
import { dialectNote, initialValueText } from './write';
import './master.css';

export interface MasterTableProps {
  session: MasterSession;
  /** Names that have a trend series. */
  trended: ReadonlySet<string>;
  onToggleTrend: (name: string) => void;
  /** Names of device points known elsewhere (the template of the outstation on this machine), by point key. */
  knownNames?: ReadonlyMap<string, string>;
}

type View = 'monitored' | 'device' | 'events';

type OpenDialog =
  | { kind: 'write'; name: string; initialValue: string; serial: number }
  | { kind: 'binary' | 'analog'; tag: Dnp3Point; initialValue: string; serial: number };

const binaryGroups = new Set([1, 2, 10, 11, 12]);
/** Groups whose points an analog output command reaches; a counter's are not among them. */
const analogGroups = new Set([30, 32, 40, 41, 42]);

const eventColumns: Column[] = [
  { key: 'time', label: 'Time', width: 110 },
  { key: 'point', label: 'Point', width: 130 },
  { key: 'value', label: 'Value', width: 110 },
  { key: 'flags', label: 'Flags', width: 170 },
  { key: 'source', label: 'Class' },
];

/** The names device points go by: the device's own where known (its template's), else the monitored points'. */
export function pointNames(monitored: readonly Dnp3Point[], known?: ReadonlyMap<string, string>): Map<string, string> {
  const names = new Map<string, string>();
  for (const p of monitored) {
    const key = tagKey(p);
    if (key !== null) names.set(key, p.name);
  }
  for (const [key, name] of known ?? []) names.set(key, name);
  return names;
}

export function MasterTable({ session, trended, onToggleTrend, knownNames }: MasterTableProps) {
  const [view, setView] = useState<View>('monitored');
  const [only, setOnly] = useState<PointTypeName | null>(null);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const serial = useRef(0);
  const { write, operate, setDeviceShown } = session;
  const standard = session.wireProfile === 'ieee1815';

  // The whole device is read with every poll only while its table is in view.
  useEffect(() => {
    setDeviceShown(view === 'device');
    return () => setDeviceShown(false);
  }, [view, setDeviceShown]);

  const names = useMemo(() => pointNames(session.monitored, knownNames), [session.monitored, knownNames]);
  // The monitored point of each device point, by point key: its name is the one the trend follows.
  const monitoredByKey = useMemo(() => new Map(session.monitored.map((p) => [tagKey(p), p])), [session.monitored]);
  // A point's own time shows its date only when that is not today's.
  const rows = useMemo(() => deviceRows(session.devicePoints, names, Date.now(), only), [session.devicePoints, names, only]);
  const counts = useMemo(() => typeCounts(session.devicePoints), [session.devicePoints]);
  const nameOf = useCallback(
    (row: DeviceRow) => names.get(row.key) ?? defaultPointName(row.pointType, row.index),
    [names],
  );

  const close = (mine: number) => () => setDialog((d) => (d?.serial === mine ? null : d));

  const openMonitored = useCallback(
    (row: PointRow) => {
      const initialValue = initialValueText(row.value);
      const tag = session.monitored.find((p) => p.name === row.name);
      if (standard && tag) {
        // A device command exists only for binary and analog points: a counter's row opens nothing.
        const kind = binaryGroups.has(tag.group) ? 'binary' : analogGroups.has(tag.group) ? 'analog' : null;
        if (kind !== null) setDialog({ kind, tag, initialValue, serial: ++serial.current });
      } else {
        setDialog({ kind: 'write', name: row.name, initialValue, serial: ++serial.current });
      }
    },
    [session.monitored, standard],
  );

  const openDevice = useCallback(
    (row: DeviceRow) => {
      const known = session.devicePoints.get(row.key);
      if (!known) return;
      // Only outputs take commands; an input's row opens nothing.
      const type = known.point.type;
      const kind = type === 'binary_output' ? 'binary' : type === 'analog_output' ? 'analog' : null;
      if (kind === null) return;
      const tag = tagOf(known.point, nameOf(row));
      const initialValue = kind === 'analog' ? initialValueText(row.value) : '';
      setDialog({ kind, tag, initialValue, serial: ++serial.current });
    },
    [nameOf, session.devicePoints],
  );

  const trendButton = (name: string, labelled: boolean) => {
    const on = trended.has(name);
    return (
      <button
        type="button"
        className={on ? 'trend-toggle on' : 'trend-toggle'}
        aria-label={labelled ? `${on ? 'Remove' : 'Add'} ${name} ${on ? 'from' : 'to'} trend` : undefined}
        onClick={(e) => {
          e.stopPropagation();
          onToggleTrend(name);
        }}
      >
        {on ? 'Remove' : 'Add'}
      </button>
    );
  };

  const renderMonitoredCell = (key: string, row: PointRow) => {
    if (key === 'value' && session.stale && session.values.length > 0) {
      // Read before the link was lost: kept for reference, and marked as no longer current.
      return (
        <>
          <span className="stale-value">{row.value}</span>
          <span className="stale-mark">stale</span>
        </>
      );
    }
    if (key !== 'trend') return String(row[key] ?? '');
    return trendButton(row.name, false);
  };

  const renderDeviceCell = (key: string, row: DeviceRow) => {
    const monitoredAs = monitoredByKey.get(row.key)?.name;
    const name = monitoredAs ?? nameOf(row);
    if (key === 'value' && session.stale) {
      return (
        <>
          <span className="stale-value">{row.value}</span>
          <span className="stale-mark">stale</span>
        </>
      );
    }
    if (key === 'value') {
      return (
        <span key={row.changedAt ?? 'first'} className={row.changedAt === null ? undefined : 'value-changed'}>
          {row.value}
        </span>
      );
    }
    if (key === 'flags') {
      const bad = row.flags !== '—' && !row.flags.startsWith('ONLINE');
      return <span className={bad ? 'flag-words bad' : 'flag-words'}>{row.flags}</span>;
    }
    if (key === 'monitor') {
      const monitored = monitoredAs !== undefined;
      return (
        <button
          type="button"
          className={monitored ? 'trend-toggle on' : 'trend-toggle'}
          aria-label={monitored ? `Stop monitoring ${name}` : `Monitor ${name}`}
          onClick={(e) => {
            e.stopPropagation();
            const known = session.devicePoints.get(row.key);
            if (monitored) session.removeMonitored(monitoredAs);
            else if (known) session.addMonitored(known.point, nameOf(row));
          }}
        >
          {monitored ? 'Remove' : 'Add'}
        </button>
      );
    }
    if (key === 'trend') return trendButton(name, true);
    return String(row[key] ?? '');
  };

  // An event goes by the name its point has in the device table.
  const eventName = useCallback((e: DeviceEvent) => names.get(pointKey(e.type, e.index)) ?? e.name, [names]);
  const eventRows = useMemo(
    () =>
      session.events.map((e) => ({
        time: clockTimeMillis(eventTime(e)),
        point: eventName(e),
        value: deviceValueText(e.type, e.value),
        flags: flagWords(e.type, e.flags),
        source: sourceText(e.source),
      })),
    [session.events, eventName],
  );

  const deviceTotal = session.devicePoints.size;
  const tabs: { id: View; label: string }[] = [
    { id: 'monitored', label: `Monitored (${session.monitored.length})` },
    { id: 'device', label: deviceTotal > 0 ? `Device Points (${deviceTotal})` : 'Device Points' },
    { id: 'events', label: session.events.length > 0 ? `Events (${session.events.length})` : 'Events' },
  ];

  const atDefault = session.monitoredIsDefault;
  let tools = null;
  let content;
  if (view === 'monitored') {
    tools = (
      <div className="master-tools">
        <button type="button" className="btn btn-outline" disabled={atDefault} onClick={session.resetMonitored}>
          Default Points
        </button>
      </div>
    );
    content = (
      <>
        {session.monitored.length > 0 && (
          <ul className="monitored-chips" aria-label="Monitored points">
            {session.monitored.map((p) => (
              <li key={p.name} className="monitored-chip">
                {p.name}
                <button type="button" aria-label={`Remove ${p.name} from monitored points`} onClick={() => session.removeMonitored(p.name)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        <DataTable
          columns={pointColumns}
          rows={session.rows}
          onRowClick={openMonitored}
          renderCell={renderMonitoredCell}
          label="Master points"
          emptyMessage="No monitored points: add them from Device Points"
        />
      </>
    );
  } else if (view === 'device') {
    tools = (
      <div className="master-tools">
        <select aria-label="Point type" value={only ?? ''} onChange={(e) => setOnly(e.target.value === '' ? null : (e.target.value as PointTypeName))}>
          <option value="">All types ({deviceTotal})</option>
          {counts.map((c) => (
            <option key={c.type} value={c.type}>
              {c.label} ({c.count})
            </option>
          ))}
        </select>
        <button type="button" className="btn btn-outline" disabled={!session.connected} onClick={() => void session.readDevice()}>
          Read All
        </button>
      </div>
    );
    content = (
      <DataTable
        columns={deviceColumns}
        rows={rows}
        onRowClick={standard ? openDevice : undefined}
        renderCell={renderDeviceCell}
        label="Device points"
        emptyMessage={session.connected ? 'Reading the device’s points…' : 'Connect to read every point the device reports'}
      />
    );
  } else {
    tools = (
      <div className="master-tools">
        <button type="button" className="btn btn-outline" disabled={session.events.length === 0} onClick={() => session.exportEvents(eventName)}>
          Export Events
        </button>
        <button type="button" className="btn btn-outline" disabled={session.events.length === 0} onClick={session.clearEvents}>
          Clear Events
        </button>
      </div>
    );
    content = (
      <DataTable
        columns={eventColumns}
        rows={eventRows}
        label="Events"
        emptyMessage="No events yet: scan a class, or wait for the device to report one"
      />
    );
  }

  const current = dialog;
  return (
    <div className="master-tables">
      <div className="master-tables-bar">
        <div className="master-tabs" role="group" aria-label="Master tables">
          {tabs.map((t) => (
            <button key={t.id} type="button" aria-pressed={view === t.id} onClick={() => setView(t.id)}>
              {t.label}
            </button>
          ))}
        </div>
        {tools}
      </div>
      {content}
      {current?.kind === 'write' && (
        <WriteDialog
          key={current.serial}
          name={current.name}
          initialValue={current.initialValue}
          noteFor={(type) => {
            const point = session.monitored.find((p) => p.name === current.name);
            return point ? dialectNote(point, type) : null;
          }}
          onWrite={(text, type) => write(current.name, text, type)}
          onClose={close(current.serial)}
        />
      )}
      {current && current.kind !== 'write' && (
        <ControlDialog
          key={current.serial}
          tag={current.tag}
          kind={current.kind}
          initialValue={current.initialValue}
          onOperate={operate}
          onClose={close(current.serial)}
        />
      )}
    </div>
  );
}

/** The rows the trend may follow beside the monitored ones: every device point nobody monitors, by the name it goes by. */
export function deviceTrendRows(session: MasterSession, knownNames?: ReadonlyMap<string, string>): { name: string; value: string }[] {
  const names = pointNames(session.monitored, knownNames);
  const monitored = new Set(session.monitored.map(tagKey));
  const rows: { name: string; value: string }[] = [];
  for (const [key, { point }] of session.devicePoints) {
    if (monitored.has(key)) continue;
    rows.push({ name: names.get(key) ?? defaultPointName(point.type, point.index), value: deviceValueText(point.type, point.value) });
  }
  return rows;
}
