import './update.css';
import { useUpdate } from './useUpdate';

/** The offer of a newer version, under the header, while one is offered. */
export function UpdateBanner() {
  const { offer, progress, install, later } = useUpdate();
  if (!offer) return null;
  return (
    <div className="update-banner" role="status" aria-live="polite" aria-label="Update available">
      <span className="update-banner-text">Update available: v{offer.version}</span>
      <button type="button" className="update-banner-install" disabled={progress !== null} onClick={install}>
        {progress ?? 'Update'}
      </button>
      <button type="button" className="update-banner-later" onClick={later}>
        Later
      </button>
    </div>
  );
}
