export { FramesPanel } from './FramesPanel';
export { useFrameTrace } from './useFrameTrace';
export type { FrameTrace } from './useFrameTrace';
