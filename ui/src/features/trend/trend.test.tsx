import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { leftPaddingBars, rightOffsetBars, type ChartLine } from './trendChart';
import {
  chartPoints,
  palette,
  rowNumber,
  rowSignature,
  sampled,
  windowLabel,
  withSeries,
  type TrendPoint,
  type TrendSeries,
} from './trendModel';

// The real chart draws on a canvas, which the test document lacks; this one records what it is told.
const charts = vi.hoisted(() => [] as FakeChart[]);
interface FakeChart {
  draws: ChartLine[][];
  fits: number;
  removed: boolean;
  follow: (following: boolean) => void;
}
vi.mock('./trendChart', async (original) => ({
  ...(await original<typeof import('./trendChart')>()),
  createTrendChart: (_container: HTMLElement, onFollowing: (following: boolean) => void) => {
    const chart: FakeChart = { draws: [], fits: 0, removed: false, follow: onFollowing };
    charts.push(chart);
    return {
      draw: (lines: ChartLine[]) => chart.draws.push(lines),
      fit: () => chart.fits++,
      remove: () => (chart.removed = true),
    };
  },
}));

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

describe('reading a row', () => {
  it.each([
    [13.82, 13.82],
    ['13.82 kV', 13.82],
    ['1.00', 1],
    ['  -4.5x', -4.5],
    ['1e3 W', 1000],
    ['.25', 0.25],
    ['Online', null],
    ['—', null],
    ['-', null],
    ['NaN', null],
    ['', null],
    [Number.NaN, null],
  ])('%j gives %s', (value, number) => {
    expect(rowNumber(value)).toBe(number);
  });

  it('signs the rows by every name and value text', () => {
    const rows = [
      { name: 'a', value: '1' },
      { name: 'b', value: '2' },
    ];
    expect(rowSignature(rows)).toBe('a\u00001b\u00002');
    expect(rowSignature([{ name: 'a', value: '12' }])).not.toBe(rowSignature([{ name: 'a1', value: '2' }]));
  });

  it.each([
    [30, '30s'],
    [60, '1m'],
    [300, '5m'],
  ])('a window of %i s reads %s', (seconds, label) => {
    expect(windowLabel(seconds)).toBe(label);
  });
});

describe('fitting the time axis', () => {
  // Bars before the oldest one must give at least 36 px, so the oldest time's label is not cut.
  it.each([
    [3, 700],
    [60, 700],
    [300, 350],
    [1, 200],
  ])('%i bars across %i px leave room for half a label', (bars, width) => {
    const pad = leftPaddingBars(bars, width);
    expect((pad * width) / (bars + pad + rightOffsetBars)).toBeGreaterThanOrEqual(36);
  });
});

describe('series', () => {
  const rows = [
    { name: 'A', value: '1.00' },
    { name: 'B', value: 'Online' },
  ];

  it('colours a new series by the count of series before it', () => {
    let series = withSeries([], 'A', rows, 0);
    series = withSeries(series, 'B', rows, 0);
    series = series.filter((s) => s.name !== 'A');
    series = withSeries(series, 'C', rows, 0);
    expect(series.map((s) => [s.name, s.color])).toEqual([
      ['B', palette[1]],
      ['C', palette[1]],
    ]);
    let many: TrendSeries[] = [];
    for (let i = 0; i < 9; i++) many = withSeries(many, `S${i}`, rows, 0);
    expect(many[8].color).toBe(palette[0]);
  });

  it.each([
    ['a row with a number', 'A', 1],
    ['a row without a number', 'B', 0],
    ['no row', 'Z', 0],
  ])('starts from %s (%s) with the value %i', (_case, name, value) => {
    expect(withSeries([], name, rows, 5000)[0].points).toEqual([{ t: 5000, v: value }]);
  });

  it('puts a series of another unit on the left scale, and one of the right scale\'s unit on the right', () => {
    const feeder = [
      { name: 'Voltage_AB', value: '13.82 kV' },
      { name: 'Voltage_BC', value: '13.79 kV' },
      { name: 'Current_A', value: '143.6 A' },
      { name: 'Frequency', value: '50.02 Hz' },
      { name: 'Count', value: 7 },
    ];
    let series: TrendSeries[] = [];
    for (const name of ['Current_A', 'Voltage_AB', 'Voltage_BC', 'Frequency']) series = withSeries(series, name, feeder, 0);
    expect(series.map((s) => [s.name, s.unit, s.leftScale])).toEqual([
      ['Current_A', 'A', false],
      ['Voltage_AB', 'kV', true],
      ['Voltage_BC', 'kV', true],
      ['Frequency', 'Hz', true],
    ]);
    // Bare numbers share one scale, as the master's rows do.
    expect(withSeries(withSeries([], 'Count', feeder, 0), 'A', rows, 0).map((s) => s.leftScale)).toEqual([false, false]);
  });

  it('samples every series whose row has a number, and hands back the same list when none has', () => {
    const series: TrendSeries[] = [
      { name: 'A', color: palette[0], points: [] },
      { name: 'B', color: palette[1], points: [] },
    ];
    const next = sampled(series, rows, 1000, 60);
    expect(next.map((s) => s.points)).toEqual([[{ t: 1000, v: 1 }], []]);
    expect(next[1]).toBe(series[1]);
    expect(sampled(series, [{ name: 'A', value: '—' }], 1000, 60)).toBe(series);
  });

  it('drops points beyond the window and its 5 s margin, and keeps at most 500', () => {
    const now = 1_000_000;
    const edge = now - 30_000 - 5000;
    const old: TrendPoint[] = [
      { t: edge, v: 1 },
      { t: edge + 1, v: 2 },
    ];
    expect(sampled([{ name: 'A', color: '', points: old }], rows, now, 30)[0].points).toEqual([
      { t: edge + 1, v: 2 },
      { t: now, v: 1 },
    ]);
    const full = Array.from({ length: 500 }, (_, i) => ({ t: now - 500 + i, v: i }));
    const kept = sampled([{ name: 'A', color: '', points: full }], rows, now, 300)[0].points;
    expect(kept).toHaveLength(500);
    expect(kept[0]).toEqual({ t: now - 499, v: 1 });
    expect(kept.at(-1)).toEqual({ t: now, v: 1 });
  });

  it('plots the window only, one point per second, the later sample winning', () => {
    const now = 100_000;
    const points = [
      { t: 39_999, v: 0 },
      { t: 40_000, v: 1 },
      { t: 41_200, v: 2 },
      { t: 41_700, v: 3 },
      { t: 42_000, v: 4 },
    ];
    expect(chartPoints(points, now, 60)).toEqual([
      { time: 40, value: 1 },
      { time: 41, value: 3 },
      { time: 42, value: 4 },
    ]);
  });
});

describe('trend view', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    window.innerWidth = 1280;
    charts.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  const trendButton = (name: string) =>
    within(within(screen.getByRole('table', { name: 'Master points' })).getByRole('cell', { name }).closest('tr')!).getByRole(
      'button',
    );
  const showTrend = () => fireEvent.click(screen.getByRole('tab', { name: /^Trend/ }));
  const lastDraw = () => charts.at(-1)!.draws.at(-1)!;

  it('shows its hint without series, and a chart with chips and window buttons with them', async () => {
    renderApp(masterBackEnd());
    showTrend();
    expect(screen.getByRole('status')).toHaveTextContent('Click "Add" on a point row to add it to the trend');
    expect(charts).toHaveLength(0);

    // Before the first read the series starts at 0.
    fireEvent.click(trendButton('Voltage'));
    fireEvent.click(trendButton('BreakerStatus'));
    expect(screen.getByRole('tab', { name: 'Trend (2)' })).toBeInTheDocument();
    expect(screen.getByRole('img', { name: 'Trend chart showing live data' })).toBeInTheDocument();
    expect(charts).toHaveLength(1);
    expect(lastDraw().map((l) => [l.name, l.color, l.data.map((p) => p.value)])).toEqual([
      ['Voltage', palette[0], [0]],
      ['BreakerStatus', palette[1], [0]],
    ]);
    expect(within(screen.getByRole('list', { name: 'Trend series' })).getAllByRole('listitem').map((c) => c.textContent)).toEqual([
      'Voltage×',
      'BreakerStatus×',
    ]);
    expect(['30s', '1m', '5m'].map((w) => screen.getByRole('button', { name: w }).getAttribute('aria-pressed'))).toEqual([
      'false',
      'true',
      'false',
    ]);

    click('Remove Voltage from trend');
    expect(trendButton('Voltage')).toHaveTextContent('Add');
    click('Remove BreakerStatus from trend');
    expect(charts[0].removed).toBe(true);
    expect(screen.getByRole('status')).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Trend' })).toBeInTheDocument();
  });

  it('puts a series on its own scale at the left and back, so different magnitudes stay readable', () => {
    renderApp(masterBackEnd());
    showTrend();
    fireEvent.click(trendButton('Voltage'));
    fireEvent.click(trendButton('BreakerStatus'));
    const toggle = screen.getByRole('button', { name: 'BreakerStatus on its own scale at the left' });
    expect(toggle).toHaveAttribute('aria-pressed', 'false');
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute('aria-pressed', 'true');
    expect(lastDraw().map((l) => [l.name, !!l.leftScale])).toEqual([
      ['Voltage', false],
      ['BreakerStatus', true],
    ]);
    fireEvent.click(toggle);
    expect(lastDraw().map((l) => !!l.leftScale)).toEqual([false, false]);
  });

  it('samples when a row changes, also while hidden, and plots one point per second per series', async () => {
    let tick = 0;
    const { fake } = renderApp(masterBackEnd({}, (position) => (position === 0 ? 100 + tick : 7)));
    fake.handlers.read_tags = ({ tags }) => tags.map((point, i) => ({ point, value: i === 0 ? 100 + tick++ : 7 }));
    fireEvent.click(trendButton('Voltage'));
    fireEvent.click(trendButton('Current'));
    // The first read falls in the second of the adding, so it replaces the starting 0 on the chart.
    click('Connect');
    await settle();
    await advance(1000);
    await advance(1000);
    showTrend();
    expect(lastDraw().map((l) => l.data.map((p) => p.value))).toEqual([
      [100, 101, 102],
      [7, 7, 7],
    ]);

    // Reads that return the same values add nothing.
    fake.handlers.read_tags = ({ tags }) => tags.map((point) => ({ point, value: 5 }));
    await advance(1000);
    const draws = charts[0].draws.length;
    await advance(3000);
    expect(charts[0].draws.length).toBe(draws);
  });

  it('follows live data until the chart says the user left it; Reset fits again; a new chart follows afresh', async () => {
    renderApp(masterBackEnd());
    fireEvent.click(trendButton('Voltage'));
    showTrend();
    const chart = charts[0];
    expect(chart.fits).toBe(1);
    expect(screen.queryByRole('button', { name: 'Reset chart view to follow live data' })).toBeNull();

    act(() => chart.follow(false));
    const reset = screen.getByRole('button', { name: 'Reset chart view to follow live data' });
    expect(reset).toHaveTextContent('Reset');
    click('Connect');
    await settle();
    // Redraws while the user looks back in time leave the view where it is.
    expect(chart.draws.length).toBeGreaterThan(2);
    expect(chart.fits).toBe(1);

    fireEvent.click(reset);
    expect(chart.fits).toBe(2);
    expect(screen.queryByRole('button', { name: 'Reset chart view to follow live data' })).toBeNull();

    act(() => chart.follow(false));
    fireEvent.click(screen.getByRole('tab', { name: 'Comm Log' }));
    expect(chart.removed).toBe(true);
    showTrend();
    expect(charts).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Reset chart view to follow live data' })).toBeNull();
  });

  it('changing the window samples at once and plots only the new window', async () => {
    const now = Date.now();
    renderApp(masterBackEnd());
    fireEvent.click(trendButton('Voltage'));
    click('Connect');
    await settle();
    showTrend();
    vi.setSystemTime(now + 45_000);
    click('30s');
    expect(screen.getByRole('button', { name: '30s' })).toHaveAttribute('aria-pressed', 'true');
    // The two early points lie more than 30 s back; the sample taken now is the one plotted.
    expect(lastDraw()[0].data).toEqual([{ time: Math.floor((now + 45_000) / 1000), value: 10 }]);
  });
});
