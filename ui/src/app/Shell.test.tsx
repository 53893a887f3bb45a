import { readFileSync } from 'node:fs';
import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { outstationBackEnd, renderApp, settle, setWindowWidth } from '../test/renderApp';
import { draggedSize } from './usePanelSizes';

beforeEach(() => {
  window.innerWidth = 1280;
});

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

describe('document', () => {
  it('declares language, character set, viewport, title and the root element', () => {
    const doc = new DOMParser().parseFromString(readFileSync('index.html', 'utf8'), 'text/html');
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name=viewport]')?.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.title).toBe('DNP3 Tavrin');
    expect(doc.getElementById('root')?.childElementCount).toBe(0);
  });
});

describe('theme', () => {
  const css = readFileSync('src/shared/theme/theme.css', 'utf8');
  const block = (selector: string) => {
    const start = css.indexOf(`${selector} {`);
    return css.slice(start, css.indexOf('}', start));
  };
  const value = (text: string, name: string) => new RegExp(`${name}:\\s*([^;]+);`).exec(text)?.[1];

  it.each([
    ['--bg', '#09090b', '#fff'],
    ['--card', '#111113', '#f9fafb'],
    ['--border', '#27272a', '#e5e7eb'],
    ['--border-light', '#3f3f46', '#d1d5db'],
    ['--text', '#e4e4e7', '#111827'],
    ['--text-dim', '#a1a1aa', '#4b5563'],
    ['--text-muted', '#71717a', '#6b7280'],
    ['--accent', '#22c55e', '#16a34a'],
    ['--accent-hover', '#16a34a', '#15803d'],
    ['--danger', '#ef4444', '#dc2626'],
    ['--danger-hover', '#f87171', '#ef4444'],
    ['--success', '#22c55e', '#16a34a'],
    ['--warn', '#f59e0b', '#d97706'],
    ['--shadow', '0 1px 3px #0006', '0 1px 3px #0000001a'],
    ['--input-bg', '#09090b', '#fff'],
    ['--hover-overlay', '#ffffff0a', '#0000000a'],
    ['--radius', '6px', '6px'],
  ])('%s is %s dark and %s light, in both light rules', (name, dark, light) => {
    expect(value(block(':root'), name)).toBe(dark);
    expect(value(block(":root:not([data-theme='dark'])"), name)).toBe(light);
    expect(value(block(":root[data-theme='light']"), name)).toBe(light);
  });
});

describe('layout', () => {
  it.each([
    [767, true],
    [768, false],
  ])('a window %i px wide is narrow: %s', (width, narrow) => {
    window.innerWidth = width;
    renderApp();
    expect(screen.queryByRole('tablist', { name: 'Views' }) !== null).toBe(narrow);
    expect(screen.queryByRole('tab', { name: 'Comm Log' }) !== null).toBe(!narrow);
  });

  it('switches live on resize, keeping the log while the panel starts afresh', () => {
    const { log } = renderApp();
    log('tx', 'Class 1 event scan');
    log('rx', 'Class 1 scan returned 0 events');
    fireEvent.click(screen.getByRole('button', { name: 'TX' }));
    setWindowWidth(767);
    fireEvent.click(screen.getByRole('tab', { name: 'Log' }));
    expect(screen.getByRole('button', { name: 'All' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByText('Class 1 scan returned 0 events')).toBeInTheDocument();
    setWindowWidth(768);
    expect(screen.getByRole('tab', { name: 'Comm Log' })).toHaveAttribute('aria-selected', 'true');
  });

  it('switching from Trend back to Comm Log resets the log filter to All', () => {
    const { log } = renderApp();
    log('rx', 'Connected');
    fireEvent.click(screen.getByRole('button', { name: 'RX' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Trend' }));
    expect(screen.getByText('Click "Add" on a point row to add it to the trend')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('tab', { name: 'Comm Log' }));
    expect(screen.getByRole('button', { name: 'All' })).toHaveAttribute('aria-pressed', 'true');
  });

  it.each([
    ['Connect', 'Outstation Server'],
    ['Data', 'Configure and start the outstation server to view points'],
    ['Template', 'Device Template'],
    ['Log', 'Communication log will appear here'],
    ['Trend', 'Click "Add" on a point row to add it to the trend'],
  ])('the narrow tab %s shows its content', (tab, text) => {
    window.innerWidth = 500;
    renderApp();
    click('Outstation');
    fireEvent.click(screen.getByRole('tab', { name: tab }));
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('marks the narrow Connect tab while the outstation runs in outstation mode', async () => {
    window.innerWidth = 500;
    renderApp(outstationBackEnd());
    click('Outstation');
    click('Start Server');
    await settle();
    const connectTab = screen.getByRole('tab', { name: /^Connect/ });
    expect(within(connectTab).getByRole('img', { name: 'Server running' })).toBeInTheDocument();
    click('Master');
    expect(within(connectTab).queryByRole('img')).toBeNull();
  });
});

describe('resize handles', () => {
  it.each([
    ['left', -1000, 0, 180],
    ['left', 1000, 0, 400],
    ['left', 40, 0, 300],
    ['right', 1000, 0, 160],
    ['right', -1000, 0, 400],
    ['table', 0, -1000, 80],
    ['table', 0, 5000, 5300],
  ] as const)('%s moved by (%i, %i) gives %i', (handle, dx, dy, size) => {
    const start = { left: 260, right: 220, table: 300 }[handle];
    expect(draggedSize(handle, start, dx, dy)).toBe(size);
  });

  it('drags the left panel with moves anywhere and stops on a release anywhere', () => {
    renderApp();
    const panel = screen.getByRole('complementary', { name: 'Controls' });
    const handle = screen.getByRole('separator', { name: 'Resize left panel' });
    fireEvent.mouseDown(handle, { clientX: 260, clientY: 100 });
    fireEvent.mouseMove(document.body, { clientX: 300, clientY: 400 });
    expect(panel).toHaveStyle({ width: '300px' });
    fireEvent.mouseMove(window, { clientX: 0, clientY: 400 });
    expect(panel).toHaveStyle({ width: '180px' });
    fireEvent.mouseUp(document.body);
    fireEvent.mouseMove(window, { clientX: 350, clientY: 400 });
    expect(panel).toHaveStyle({ width: '180px' });
  });
});

describe('header, mode switch and status bar', () => {
  it('offers Disconnect only in the mode that is connected, and never stops anything on a mode switch', async () => {
    const { fake } = renderApp(outstationBackEnd());
    expect(screen.queryByRole('button', { name: 'Disconnect' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Master' })).toHaveAttribute('aria-pressed', 'true');
    click('Outstation');
    click('Start Server');
    await settle();
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeInTheDocument();
    click('Master');
    expect(screen.queryByRole('button', { name: 'Disconnect' })).toBeNull();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Outstation ●' })).toHaveAttribute('aria-pressed', 'false');
    expect(fake.countOf('outstation_stop')).toBe(0);
  });

  it('shows the round trip and poll count while connected', async () => {
    renderApp(outstationBackEnd());
    click('Outstation');
    click('Start Server');
    await settle();
    const status = screen.getByRole('contentinfo');
    expect(status).toHaveTextContent('Connected0ms0 polls');
  });
});

describe('About dialog', () => {
  it('opens from Info and closes on the backdrop or Close, not on a click inside', () => {
    renderApp();
    const info = () => fireEvent.click(within(screen.getByRole('banner')).getByRole('button', { name: 'Info' }));
    info();
    const dialog = screen.getByRole('dialog', { name: 'DNP3 Tavrin' });
    expect(dialog).toHaveTextContent(
      'Connect to DNP3 outstations in SCADA networks.Master ModeConnect to a DNP3 outstation to monitor points.' +
        'Click rows to write values.Outstation ModeRun a DNP3 outstation server to simulate a device.' +
        'Load device templates, auto-simulate live data.Part of the Brevane suite by Kestrune',
    );
    fireEvent.click(within(dialog).getByText('Master Mode'));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('about-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();
    info();
    click('Close');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('log export from the shell', () => {
  it('appends the exported file name to the log', async () => {
    const { platform } = await import('../shared/platform');
    const download = vi.spyOn(platform, 'download').mockImplementation(() => {});
    const { log, messages } = renderApp();
    log('info', 'x');
    await settle();
    click('Export');
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export to CSV' }));
    expect(download).toHaveBeenCalled();
    expect(messages().at(-1)).toMatch(/^info Log exported to modbus-log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
  });
});
