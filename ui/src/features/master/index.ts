export { MasterControls, MasterTable } from './MasterPlaceholder';
export { useMasterSession } from './useMasterSession';
export type { MasterSession } from './useMasterSession';
