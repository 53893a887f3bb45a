import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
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
    ['--text-muted', '#8b8b94', '#636b78'],
    ['--accent', '#22c55e', '#15803d'],
    ['--accent-hover', '#16a34a', '#166534'],
    ['--danger', '#ef4444', '#b91c1c'],
    ['--danger-hover', '#f87171', '#991b1b'],
    ['--on-accent', '#09090b', '#fff'],
    ['--success', '#22c55e', '#15803d'],
    ['--warn', '#f59e0b', '#b45309'],
    ['--shadow', '0 1px 3px #0006', '0 1px 3px #0000001a'],
    ['--input-bg', '#09090b', '#fff'],
    ['--hover-overlay', '#ffffff0a', '#0000000a'],
    ['--radius', '6px', '6px'],
  ])('%s is %s dark and %s light, in both light rules', (name, dark, light) => {
    expect(value(block(':root'), name)).toBe(dark);
    expect(value(block(":root:not([data-theme='dark'])"), name)).toBe(light);
    expect(value(block(":root[data-theme='light']"), name)).toBe(light);
  });

  // Relative luminance and contrast ratio as the web's accessibility guidelines define them.
  const luminance = (hex: string) => {
    const digits = hex.slice(1).length === 3 ? [...hex.slice(1)].map((d) => d + d).join('') : hex.slice(1, 7);
    const [r, g, b] = [0, 2, 4].map((i) => {
      const c = parseInt(digits.slice(i, i + 2), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a: string, b: string) => {
    const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (high + 0.05) / (low + 0.05);
  };

  it.each([':root', ":root[data-theme='light']"])('every text colour keeps 4.5:1 on the page and the cards in %s', (selector) => {
    const colours = block(selector);
    const weak: string[] = [];
    for (const text of ['--text', '--text-dim', '--text-muted', '--accent', '--danger', '--success', '--warn']) {
      for (const background of ['--bg', '--card', '--input-bg']) {
        const ratio = contrast(value(colours, text)!, value(colours, background)!);
        if (ratio < 4.5) weak.push(`${text} on ${background}: ${ratio.toFixed(2)}`);
      }
    }
    const onAccent = contrast(value(colours, '--on-accent')!, value(colours, '--accent')!);
    if (onAccent < 4.5) weak.push(`--on-accent on --accent: ${onAccent.toFixed(2)}`);
    expect(weak).toEqual([]);
  });

  it('draws no text under 11 px in any style sheet', () => {
    const sheets = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) return sheets(path);
        return entry.name.endsWith('.css') ? [path] : [];
      });
    const small = sheets('src').flatMap((file) =>
      [...readFileSync(file, 'utf8').matchAll(/font-size:\s*([\d.]+)px/g)]
        .filter((m) => Number(m[1]) < 11)
        .map((m) => `${file}: ${m[0]}`),
    );
    expect(small).toEqual([]);
  });

  it('switches between the system, light and dark colour sets from the header', () => {
    renderApp();
    const theme = within(screen.getByRole('banner')).getByRole('combobox', { name: 'Theme' });
    expect(within(theme).getAllByRole('option').map((o) => o.textContent)).toEqual(['System', 'Light', 'Dark']);
    expect(theme).toHaveValue('system');
    expect(document.documentElement).not.toHaveAttribute('data-theme');
    fireEvent.change(theme, { target: { value: 'light' } });
    expect(document.documentElement).toHaveAttribute('data-theme', 'light');
    fireEvent.change(theme, { target: { value: 'dark' } });
    expect(document.documentElement).toHaveAttribute('data-theme', 'dark');
    fireEvent.change(theme, { target: { value: 'system' } });
    expect(document.documentElement).not.toHaveAttribute('data-theme');
  });

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', null],
  ])('keeps the choice %s for the next start', (choice, attribute) => {
    const first = renderApp();
    fireEvent.change(within(screen.getByRole('banner')).getByRole('combobox', { name: 'Theme' }), {
      target: { value: choice },
    });
    first.unmount();
    document.documentElement.removeAttribute('data-theme');
    renderApp();
    expect(within(screen.getByRole('banner')).getByRole('combobox', { name: 'Theme' })).toHaveValue(choice);
    if (attribute) expect(document.documentElement).toHaveAttribute('data-theme', attribute);
    else expect(document.documentElement).not.toHaveAttribute('data-theme');
  });

  it.each(['sepia', '{"x":1}'])('starts in the system theme when the kept choice is %s', (kept) => {
    localStorage.setItem('dnp3-tavrin-theme', kept);
    renderApp();
    expect(within(screen.getByRole('banner')).getByRole('combobox', { name: 'Theme' })).toHaveValue('system');
    expect(document.documentElement).not.toHaveAttribute('data-theme');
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

  it('shows the version and closes on Esc, giving the focus back to Info', () => {
    renderApp();
    const info = within(screen.getByRole('banner')).getByRole('button', { name: 'Info' });
    info.focus();
    fireEvent.click(info);
    const dialog = screen.getByRole('dialog', { name: 'DNP3 Tavrin' });
    const { version } = JSON.parse(readFileSync('package.json', 'utf8'));
    expect(dialog).toHaveTextContent(`Version ${version}`);
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(info).toHaveFocus();
  });
  it.each([
    ['package_manager', true],
    ['self', false],
    ['none', false],
  ] as const)('with updates from %s, names the package manager: %s', async (source, named) => {
    renderApp({ update_source: () => source });
    fireEvent.click(within(screen.getByRole('banner')).getByRole('button', { name: 'Info' }));
    await settle();
    const text = 'Updates come through the package manager.';
    expect(screen.getByRole('dialog').textContent?.includes(text)).toBe(named);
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
