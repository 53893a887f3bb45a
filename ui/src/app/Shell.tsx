import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { useLogStore } from '../shared/log';
import { useThemeChoice } from '../shared/theme/theme';
import { FramesPanel, useFrameTrace } from '../features/frames';
import { LogPanel } from '../features/log';
import { MasterControls, MasterTable, reconnectText, useMasterSession } from '../features/master';
import { OutstationControls, OutstationTable, useOutstationRows, useOutstationServer } from '../features/outstation';
import { TemplatePanel, templateRows, useSimulation } from '../features/templates';
import { TrendView, useTrend, type TrendRow } from '../features/trend';
import { UpdateBanner } from '../features/update';
import { AboutDialog } from './AboutDialog';
import { Header } from './Header';
import { ModeSwitch, type Mode } from './ModeSwitch';
import { StatusBar } from './StatusBar';
import { useNarrow } from './useNarrow';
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
  const server = useOutstationServer({ appendLog, shown: mode === 'outstation' });
  const frames = useFrameTrace(appendLog);
  const sim = useSimulation({ appendLog, serverRunning: server.running, raiseCounts: server.raiseCounts });
  const outstationRows = useOutstationRows(server, sim.selected);

  const logExport = useCallback((name: string) => appendLog('info', `Log exported to ${name}`), [appendLog]);
  const stopServer = useCallback(() => void server.stop(sim.haltForServerStop), [server, sim.haltForServerStop]);
  const connected = mode === 'master' ? master.connected : server.running;
  const lost = mode === 'master' && master.link === 'lost';
  const disconnect = mode === 'master' ? master.disconnect : stopServer;

  // The trend follows the template's rows while a simulation runs in outstation mode, else the master's.
  const trendRows: TrendRow[] = useMemo(
    () => (mode === 'outstation' && sim.running && sim.selected ? templateRows(sim.selected, sim.liveValues) : master.rows),
    [mode, sim.running, sim.selected, sim.liveValues, master.rows],
  );
  const trend = useTrend(trendRows);
  const trendSeriesCount = trend.series.length;

  const controls = (
    <>
      <ModeSwitch mode={mode} onChange={setMode} serverRunning={server.running} />
      {mode === 'master' ? <MasterControls session={master} /> : <OutstationControls server={server} onStop={stopServer} />}
    </>
  );
  const table =
    mode === 'master' ? (
      <MasterTable session={master} trended={trend.names} onToggleTrend={trend.toggle} />
    ) : (
      <OutstationTable running={server.running} rows={outstationRows} />
    );
  const templates = <TemplatePanel sim={sim} serverRunning={server.running} />;
  const logPanel = <LogPanel store={log} onExported={logExport} />;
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
