import { useEffect, useRef, useState } from 'react';
import { invoke, type UpdateSource } from '../shared/bridge';
import { useModal } from '../shared/dialog/useModal';

export const appVersion = __APP_VERSION__;

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  useModal(card, onClose);
  const [updates, setUpdates] = useState<UpdateSource | null>(null);
  useEffect(() => {
    let open = true;
    invoke('update_source').then(
      (source) => open && setUpdates(source),
      () => {},
    );
    return () => {
      open = false;
    };
  }, []);
  return (
    <div className="backdrop" onClick={onClose} data-testid="about-backdrop">
      <div
        ref={card}
        className="about-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-heading"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="about-heading" className="about-heading">
          DNP3 Tavrin
        </h2>
        <p className="about-version">Version {appVersion}</p>
        {updates === 'package_manager' && (
          <p className="about-version">Updates come through the package manager.</p>
        )}
        <div className="about-text">
          <p>Connect to DNP3 outstations in SCADA networks.</p>
          <p className="blank" />
          <p className="about-strong">Master Mode</p>
          <p>Connect to a DNP3 outstation to monitor points.</p>
          <p>Click rows to write values.</p>
          <p className="blank" />
          <p className="about-strong">Outstation Mode</p>
          <p>Run a DNP3 outstation server to simulate a device.</p>
          <p>Load device templates, auto-simulate live data.</p>
          <p className="blank" />
          <p>
            <span className="about-muted">Part of the </span>
            <b className="about-brand">Brevane</b>
            <span className="about-muted"> suite by </span>
            <b className="about-maker">Kestrune</b>
          </p>
        </div>
        <button type="button" className="about-close" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
