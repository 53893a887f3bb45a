import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useLogStore } from '../shared/log';
import { useThemeChoice } from '../shared/theme/theme';
import { FramesPanel, useFrameTrace } from '../features/frames';
import { LogPanel } from '../features/log';
import { MasterControls, MasterTable, deviceTrendRows, namesByKey, reconnectText, useMasterSession } from '../features/master';
import { OutstationControls, OutstationTable, useOutstationRows, useOutstationServer, useStation } from '../features/outstation';
import { TemplatePanel, builtInTemplate, templateRows, useSimulation } from '../features/templates';
import { TrendView, useTrend, type TrendRow } from '../features/trend';
import { UpdateBanner } from '../features/update';
import { AboutDialog } from './AboutDialog';
import { Header } from './Header';
import { ModeSwitch, type Mode } from './ModeSwitch';
import { StatusBar } from './StatusBar';
import { useNarrow } from './useNarrow';
import { useRestore } from './useRestore';
import { usePanelSizes, type ResizeHandle } from './usePanelSizes';

type NarrowTab = 'connect' | 'data' | 'template' | 'log' | 'trend' | 'frames';
type BottomTab = 'log' | 'trend' | 'frames';

const narrowTabs: { id: NarrowTab; label: string }[] = [
  { id: 'connect', label: 'Connect' },
  { id: 'data', label: 'Data' },
  { id: 'template', label: 'Template' },
  { id: 'log', label: 'Log' },
  { id: 'trend', label: 'Trend' },
  { id: 'frames', label: 'Frames' },
];

export function Shell() {
  const log = useLogStore();
  const appendLog = log.append;
  const [mode, setMode] = useState<Mode>('master');
  const narrow = useNarrow();
  const [narrowTab, setNarrowTab] = useState<NarrowTab>('connect');
  const [bottomTab, setBottomTab] = useState<BottomTab>('log');
  const [aboutOpen, setAboutOpen] = useState(false);
  const [theme, setTheme] = useThemeChoice();
  const { sizes, active, begin } = usePanelSizes();

  const master = useMasterSession(appendLog);
  const station = useStation({ appendLog, shown: mode === 'outstation' });
  const server = useOutstationServer({ appendLog, shown: mode === 'outstation', target: station.selected });
  // The single server just started is the one shown, whichever station outstation was chosen.
  const selectStation = station.select;
  useEffect(() => {
    if (server.running) selectStation(null);
  }, [server.running, selectStation]);
  const frames = useFrameTrace(appendLog);
  const sim = useSimulation({ appendLog, serverRunning: server.running, raiseCounts: server.raiseCounts });
  // A station outstation's points are named by its template where it is a built-in one.
  const stationTemplateId = station.rows.find((row) => row.entry.name === station.selected)?.entry.template ?? null;
  const stationTemplate = useMemo(
    () => (stationTemplateId === null ? null : (builtInTemplate(stationTemplateId) ?? null)),
    [stationTemplateId],
  );
  const outstationRows = useOutstationRows(server, station.selected === null ? sim.selected : stationTemplate);

  useRestore({
    resumeMaster: master.resume,
    resumeServer: server.resume,
    resumeSimulation: sim.resume,
    resumeTrace: () => void frames.setEnabled(true),
  });

  // The template's names are the device's own only while the master reads this machine's outstation.
  const loopback = ['127.0.0.1', 'localhost', '::1'].includes(master.form.host.trim());
  const ownServer = server.running && loopback && master.form.port === server.settings.port;
  const knownNames = useMemo(
    () => (ownServer && sim.selected ? namesByKey(sim.selected.points) : undefined),
    [ownServer, sim.selected],
  );

  const logExport = useCallback((name: string) => appendLog('info', `Log exported to ${name}`), [appendLog]);
  const stopServer = useCallback(() => void server.stop(sim.haltForServerStop), [server, sim.haltForServerStop]);
  // In outstation mode the header and status bar speak for whatever serves: the single server, a
  // station, or both; Disconnect stops them all.
  const stopStation = station.stop;
  const stopServing = useCallback(() => {
    if (server.running) stopServer();
    if (station.running) void stopStation();
  }, [server.running, stopServer, station.running, stopStation]);
  const connected = mode === 'master' ? master.connected : server.running || station.running;
  const lost = mode === 'master' && master.link === 'lost';
  const disconnect = mode === 'master' ? master.disconnect : stopServing;

  // The trend follows the template's rows while a simulation runs in outstation mode, else the master's.
  const trendRows: TrendRow[] = useMemo(
    () =>
      mode === 'outstation' && sim.running && sim.selected
        ? templateRows(sim.selected, sim.liveValues)
        : [...master.rows, ...deviceTrendRows(master, knownNames)],
    // The session object is new on every render; the parts the rows come from are listed instead.
    [mode, sim.running, sim.selected, sim.liveValues, master.rows, master.devicePoints, master.monitored, knownNames],
  );
  const trend = useTrend(trendRows);
  const trendSeriesCount = trend.series.length;

  const controls = (
    <>
      <ModeSwitch mode={mode} onChange={setMode} serverRunning={server.running} />
      {mode === 'master' ? <MasterControls session={master} /> : <OutstationControls server={server} station={station} onStop={stopServer} />}
    </>
  );
  const table =
    mode === 'master' ? (
      <MasterTable session={master} trended={trend.names} onToggleTrend={trend.toggle} knownNames={knownNames} />
    ) : (
      <OutstationTable running={server.shownRunning} rows={outstationRows} stationName={server.target} />
    );
  const templates = <TemplatePanel sim={sim} serverRunning={server.running} />;
  // In outstation mode a station outstation's own log stands in for the application's while it is chosen.
  const stationLog = mode === 'outstation' ? station.selectedLog : null;
  const logPanel = <LogPanel store={stationLog ?? log} source={stationLog ? station.selected : null} onExported={logExport} />;
  const trendView = <TrendView trend={trend} />;
  const framesPanel = <FramesPanel trace={frames} />;

  const handle = (id: ResizeHandle, label: string, orientation: 'vertical' | 'horizontal') => (
    <div
      role="separator"
      aria-label={label}
      aria-orientation={orientation}
      className={`resize-handle ${orientation}${active === id ? ' active' : ''}`}
      onMouseDown={begin(id)}
    />
  );

  let body: ReactNode;
  if (narrow) {
    const content = {
      connect: controls,
      data: table,
      template: templates,
      log: logPanel,
      trend: trendView,
      frames: framesPanel,
    }[narrowTab];
    body = (
      <div className="narrow-body">
        <div className={`narrow-content narrow-${narrowTab}`}>{content}</div>
        <nav className="narrow-tabs" role="tablist" aria-label="Views">
          {narrowTabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={narrowTab === tab.id}
              onClick={() => setNarrowTab(tab.id)}
            >
              {tab.label}
              {tab.id === 'connect' && mode === 'outstation' && server.running && (
                <span className="tab-dot" role="img" aria-label="Server running" />
              )}
            </button>
          ))}
        </nav>
      </div>
    );
  } else {
    body = (
      <div className={active ? 'wide-body dragging' : 'wide-body'}>
        <aside className="side-panel left" style={{ width: sizes.left }} aria-label="Controls">
          {controls}
        </aside>
        {handle('left', 'Resize left panel', 'vertical')}
        <main className="main-area">
          <div className="table-area" style={{ height: Math.max(80, sizes.table) }}>
            {table}
          </div>
          {handle('table', 'Resize table', 'horizontal')}
          <div className="bottom-tabs" role="tablist" aria-label="Bottom panel">
            <button type="button" role="tab" aria-selected={bottomTab === 'log'} onClick={() => setBottomTab('log')}>
              Comm Log
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={bottomTab === 'trend'}
              onClick={() => setBottomTab('trend')}
            >
              {trendSeriesCount > 0 ? `Trend (${trendSeriesCount})` : 'Trend'}
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={bottomTab === 'frames'}
              onClick={() => setBottomTab('frames')}
            >
              Frames
            </button>
          </div>
          <div className="bottom-area">{{ log: logPanel, trend: trendView, frames: framesPanel }[bottomTab]}</div>
        </main>
        {handle('right', 'Resize right panel', 'vertical')}
        <aside className="side-panel right" style={{ width: sizes.right }} aria-label="Device template">
          {templates}
        </aside>
      </div>
    );
  }

  return (
    <div className="app">
      <Header
        connected={connected}
        lost={lost}
        onDisconnect={disconnect}
        onAbout={() => setAboutOpen(true)}
        theme={theme}
        onTheme={setTheme}
      />
      <UpdateBanner />
      {body}
      <StatusBar
        status={lost ? 'lost' : connected ? 'connected' : 'disconnected'}
        reconnectText={reconnectText(master.reconnect)}
        latency={master.latency}
        pollCount={master.pollCount}
        lastError={master.lastError}
      />
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>
  );
}
