export { TemplatePanel } from './TemplatePanel';
export { useSimulation } from './useSimulation';
export type { Simulation } from './useSimulation';
export { builtInTemplate, templateRows } from './templates';
export type { TemplateRow } from './templates';
