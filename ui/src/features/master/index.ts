export { MasterControls } from './MasterControls';
export { MasterTable, deviceTrendRows } from './MasterTable';
export { useMasterSession } from './useMasterSession';
export type { MasterSession } from './useMasterSession';
export { reconnectText } from './link';
export type { LinkState } from './link';
export { namesByKey } from './devicePoints';
