export { TrendView } from './TrendView';
export { useTrend } from './useTrend';
export type { Trend } from './useTrend';
export type { TrendRow } from './trendModel';
