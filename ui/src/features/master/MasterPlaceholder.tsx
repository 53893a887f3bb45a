export function MasterControls() {
  return <div className="placeholder">Master controls will appear here.</div>;
}

export function MasterTable() {
  return <div className="area-message">Master points will appear here.</div>;
}
