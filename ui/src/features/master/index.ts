export { MasterControls } from './MasterControls';
export { MasterTable } from './MasterTable';
export { useMasterSession } from './useMasterSession';
export type { MasterSession } from './useMasterSession';
export { reconnectText } from './link';
export type { LinkState } from './link';
