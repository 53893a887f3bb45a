import {
  ColorType,
  createChart,
  CrosshairMode,
  LineSeries,
  LineStyle,
  LineType,
  type IChartApi,
  type ISeriesApi,
  type LineWidth,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { clockTime } from '../../shared/format/time';
import { effectiveTheme } from '../../shared/theme/theme';
import type { ChartPoint } from './trendModel';

export interface ChartLine {
  name: string;
  color: string;
  data: ChartPoint[];
  /** Against the left value scale; the shared right one otherwise. */
  leftScale?: boolean;
}

/** The chart as the trend view uses it. */
export interface TrendChart {
  /** Shows exactly these lines, in this order. */
  draw(lines: readonly ChartLine[]): void;
  /** Fits all data into view. */
  fit(): void;
  remove(): void;
}

export interface ChartColors {
  text: string;
  grid: string;
  crosshair: string;
}

/** The colours of the theme in use; the axis text keeps 4.5:1 against the page in both. */
export function chartColors(theme: string | null): ChartColors {
  return theme === 'light'
    ? { text: '#4b5563', grid: 'rgba(0,0,0,0.06)', crosshair: 'rgba(0,0,0,0.08)' }
    : { text: '#a1a1aa', grid: 'rgba(255,255,255,0.05)', crosshair: 'rgba(255,255,255,0.08)' };
}

function colorOptions(colors: ChartColors) {
  return {
    layout: { textColor: colors.text },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    crosshair: { vertLine: { color: colors.crosshair }, horzLine: { color: colors.crosshair } },
    leftPriceScale: { borderColor: colors.grid },
    rightPriceScale: { borderColor: colors.grid },
    timeScale: { borderColor: colors.grid },
  };
}

/** Bars kept free right of the newest one, and the room each bar takes. */
export const rightOffsetBars = 12;
export const barSpacingPx = 6;
const lineWidthPx = 1.5;
/** Room left of the oldest bar when the chart fits its data: half of a time label ("16:57:38") and a margin. */
const leftPaddingPx = 36;

/**
 * How many empty bars before the oldest one give `leftPaddingPx` when `bars` bars, that padding and
 * the right offset share `widthPx`.
 */
export function leftPaddingBars(bars: number, widthPx: number): number {
  if (widthPx <= leftPaddingPx) return 1;
  return Math.max(1, Math.ceil((leftPaddingPx * (bars + rightOffsetBars)) / (widthPx - leftPaddingPx)));
}
/** How long after a wheel turn a range change still counts as the user's. */
const wheelGestureMs = 300;

const localTime = (time: Time) => clockTime(Number(time) * 1000);

/**
 * Makes the chart in `container`. `onFollowing` hears, whenever the user moves or zooms the view,
 * whether it still shows the newest data where a fit puts it: moving back in time or zooming away
 * from the newest point leaves live data, moving back to it follows again.
 */
export function createTrendChart(container: HTMLElement, onFollowing: (following: boolean) => void): TrendChart {
  const colors = chartColors(effectiveTheme());
  const chart: IChartApi = createChart(container, {
    autoSize: true,
    layout: {
      background: { type: ColorType.Solid, color: 'transparent' },
      textColor: colors.text,
      attributionLogo: false,
    },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    crosshair: {
      mode: CrosshairMode.Normal,
      vertLine: { width: 1, style: LineStyle.Dashed, color: colors.crosshair },
      horzLine: { width: 1, style: LineStyle.Dashed, color: colors.crosshair },
    },
    rightPriceScale: { borderColor: colors.grid, scaleMargins: { top: 0.1, bottom: 0.1 } },
    leftPriceScale: { visible: false, borderColor: colors.grid, scaleMargins: { top: 0.1, bottom: 0.1 } },
    timeScale: {
      borderColor: colors.grid,
      timeVisible: true,
      secondsVisible: true,
      rightOffset: rightOffsetBars,
      barSpacing: barSpacingPx,
      tickMarkFormatter: localTime,
    },
    localization: { timeFormatter: localTime },
  });

  // A theme switch, or the system's, recolours the chart in place.
  const recolor = () => chart.applyOptions(colorOptions(chartColors(effectiveTheme())));
  const themeWatch = new MutationObserver(recolor);
  themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  const systemTheme = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: light)') : null;
  systemTheme?.addEventListener?.('change', recolor);

  // The range also moves when data arrives or the program fits it; only the user's own gestures
  // (a press held on the chart, a wheel turn) decide whether the view has left live data.
  let pressed = false;
  let wheelAt = Number.NEGATIVE_INFINITY;
  const press = () => (pressed = true);
  const release = () => (pressed = false);
  const wheel = () => (wheelAt = performance.now());
  container.addEventListener('pointerdown', press, true);
  window.addEventListener('pointerup', release, true);
  window.addEventListener('pointercancel', release, true);
  container.addEventListener('wheel', wheel, { capture: true, passive: true });
  const byUser = () => pressed || performance.now() - wheelAt < wheelGestureMs;

  const timeScale = chart.timeScale();
  const onRange = () => {
    if (!byUser() || timeScale.getVisibleLogicalRange() === null) return;
    onFollowing(timeScale.scrollPosition() >= rightOffsetBars - 0.5);
  };
  timeScale.subscribeVisibleLogicalRangeChange(onRange);

  // Lines are kept by name and updated in place, so a redraw leaves the user's view where it is.
  const lines = new Map<string, ISeriesApi<'Line'>>();
  // The bars of the time axis: every second that some line has a point in.
  let barCount = 0;

  return {
    draw(next) {
      const wanted = new Set(next.map((l) => l.name));
      for (const [name, line] of lines) {
        if (!wanted.has(name)) {
          chart.removeSeries(line);
          lines.delete(name);
        }
      }
      barCount = new Set(next.flatMap((l) => l.data.map((p) => p.time))).size;
      const anyLeft = next.some((l) => l.leftScale);
      chart.applyOptions({ leftPriceScale: { visible: anyLeft } });
      for (const { name, color, data, leftScale } of next) {
        const priceScaleId = leftScale ? 'left' : 'right';
        let line = lines.get(name);
        if (!line) {
          line = chart.addSeries(LineSeries, {
            color,
            priceScaleId,
            lineWidth: lineWidthPx as LineWidth,
            lineType: LineType.Curved,
            title: name,
            lastValueVisible: false,
            priceLineVisible: false,
          });
          lines.set(name, line);
        } else {
          line.applyOptions({ color, priceScaleId });
        }
        line.setData(data.map((p) => ({ time: p.time as UTCTimestamp, value: p.value })));
      }
    },
    fit() {
      // Never under the user's hand: the next redraw after the gesture fits if the view still follows.
      if (pressed) return;
      // All bars in view with a few empty ones before the first, so the oldest time's label is
      // drawn whole instead of cut at the chart's left edge.
      if (barCount === 0) timeScale.fitContent();
      else
        timeScale.setVisibleLogicalRange({
          from: -leftPaddingBars(barCount, timeScale.width()),
          to: barCount - 1 + rightOffsetBars,
        });
    },
    remove() {
      timeScale.unsubscribeVisibleLogicalRangeChange(onRange);
      themeWatch.disconnect();
      systemTheme?.removeEventListener?.('change', recolor);
      container.removeEventListener('pointerdown', press, true);
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('pointercancel', release, true);
      container.removeEventListener('wheel', wheel, true);
      chart.remove();
    },
  };
}
