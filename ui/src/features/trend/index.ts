export { TrendView } from './TrendView';
export type { TrendRow } from './TrendView';
