export { OutstationControls } from './OutstationControls';
export { OutstationTable, useOutstationRows } from './OutstationTable';
export { useOutstationServer } from './useOutstationServer';
export type { OutstationServer } from './useOutstationServer';
export type { PointNeeds } from './points';
export { useStation } from './useStation';
export type { Station } from './useStation';
