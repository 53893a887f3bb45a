import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { initialWindow, rowSignature, sampled, withSeries, type TrendRow, type TrendSeries, type TrendWindow } from './trendModel';

/** The trend's series and window; they belong to the application, the chart only shows them. */
export interface Trend {
  series: readonly TrendSeries[];
  names: ReadonlySet<string>;
  windowSeconds: TrendWindow;
  setWindow: (seconds: TrendWindow) => void;
  toggle: (name: string) => void;
  remove: (name: string) => void;
  /** Moves a series between the shared right scale and the left one. */
  toggleScale: (name: string) => void;
}

/**
 * Samples `rows` into the series whenever a row's text changes (or the window does), so the
 * trend follows whatever the tables show, also while the trend itself is hidden.
 */
export function useTrend(rows: readonly TrendRow[]): Trend {
  const [series, setSeries] = useState<readonly TrendSeries[]>([]);
  const [windowSeconds, setWindow] = useState<TrendWindow>(initialWindow);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;

  const signature = useMemo(() => rowSignature(rows), [rows]);
  useEffect(() => {
    const now = Date.now();
    setSeries((current) => (current.length === 0 ? current : sampled(current, rowsRef.current, now, windowSeconds)));
  }, [signature, windowSeconds]);

  const toggle = useCallback((name: string) => {
    const now = Date.now();
    setSeries((current) =>
      current.some((s) => s.name === name)
        ? current.filter((s) => s.name !== name)
        : withSeries(current, name, rowsRef.current, now),
    );
  }, []);

  const remove = useCallback((name: string) => setSeries((current) => current.filter((s) => s.name !== name)), []);

  const toggleScale = useCallback(
    (name: string) => setSeries((current) => current.map((s) => (s.name === name ? { ...s, leftScale: !s.leftScale } : s))),
    [],
  );

  return useMemo(
    () => ({ series, names: new Set(series.map((s) => s.name)), windowSeconds, setWindow, toggle, remove, toggleScale }),
    [series, windowSeconds, toggle, remove, toggleScale],
  );
}
