import { memo, useEffect, useRef, useState } from 'react';
import { createTrendChart, type TrendChart } from './trendChart';
import { chartPoints, seriesColor, windowChoices, windowLabel } from './trendModel';
import type { Trend } from './useTrend';
import './trend.css';

/** The chart and its toolbar; exists while the view is shown with at least one series. */
function TrendPanel({ trend }: { trend: Trend }) {
  const { series, windowSeconds } = trend;
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<TrendChart | null>(null);
  // A new chart follows live data until the user moves its view away from the newest points.
  const [following, setFollowing] = useState(true);

  useEffect(() => {
    const made = createTrendChart(box.current!, setFollowing);
    chart.current = made;
    return () => {
      chart.current = null;
      made.remove();
    };
  }, []);

  useEffect(() => {
    const now = Date.now();
    chart.current?.draw(
      series.map((s, i) => ({
        name: s.name,
        color: seriesColor(s, i),
        data: chartPoints(s.points, now, windowSeconds),
        leftScale: s.leftScale,
      })),
    );
    if (following && series.length > 0) chart.current?.fit();
  }, [series, windowSeconds, following]);

  return (
    <div className="trend-view">
      <div className="trend-toolbar">
        <ul className="trend-chips" aria-label="Trend series">
          {series.map((s, i) => (
            <li key={s.name} className="trend-chip">
              <span className="trend-swatch" style={{ background: seriesColor(s, i) }} aria-hidden="true" />
              {s.name}
              <button
                type="button"
                className="trend-scale"
                aria-pressed={!!s.leftScale}
                aria-label={`${s.name} on its own scale at the left`}
                title="Own scale at the left, for a series of another magnitude"
                onClick={() => trend.toggleScale(s.name)}
              />
              <button type="button" aria-label={`Remove ${s.name} from trend`} onClick={() => trend.remove(s.name)}>
                ×
              </button>
            </li>
          ))}
        </ul>
        <div className="trend-controls">
          {!following && (
            <button
              type="button"
              className="trend-reset"
              aria-label="Reset chart view to follow live data"
              onClick={() => setFollowing(true)}
            >
              Reset
            </button>
          )}
          {windowChoices.map((seconds) => (
            <button
              key={seconds}
              type="button"
              className="trend-window"
              aria-pressed={windowSeconds === seconds}
              onClick={() => trend.setWindow(seconds)}
            >
              {windowLabel(seconds)}
            </button>
          ))}
        </div>
      </div>
      <div className="trend-chart" ref={box} role="img" aria-label="Trend chart showing live data" />
    </div>
  );
}

export const TrendView = memo(function TrendView({ trend }: { trend: Trend }) {
  if (trend.series.length === 0) {
    return (
      <div className="trend-empty" role="status">
        Click "Add" on a point row to add it to the trend
      </div>
    );
  }
  return <TrendPanel trend={trend} />;
});
