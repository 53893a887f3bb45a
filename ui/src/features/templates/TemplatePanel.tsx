import { liveValueAt, pointValueText, tickChoices } from './templates';
import type { Simulation } from './useSimulation';

export interface TemplatePanelProps {
  sim: Simulation;
  serverRunning: boolean;
}

export function TemplatePanel({ sim, serverRunning }: TemplatePanelProps) {
  const { selected } = sim;
  return (
    <section className="template-panel" aria-labelledby="device-template-heading">
      <h2 id="device-template-heading" className="section-heading">
        Device Template
      </h2>
      <select
        className="full"
        aria-label="Device template"
        value={selected?.id ?? ''}
        onChange={(e) => void sim.choose(e.target.value)}
      >
        <option value="">Select device…</option>
        <optgroup label="Built-in">
          {sim.builtIn.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </optgroup>
        {sim.custom.length > 0 && (
          <optgroup label="Custom">
            {sim.custom.map((t, i) => (
              <option key={i} value={t.id}>
                {t.name}
              </option>
            ))}
          </optgroup>
        )}
      </select>
      {selected && (
        <p className="template-description">
          {selected.description}
          <br />
          {selected.points.length} data points
        </p>
      )}
      {selected && serverRunning && (
        <div className="sim-controls">
          {sim.running ? (
            <button type="button" className="btn btn-danger-outline grow" onClick={() => void sim.pause()}>
              ❚❚ Pause
            </button>
          ) : (
            <button type="button" className="btn btn-accent grow" onClick={() => void sim.play()}>
              ▶ Play
            </button>
          )}
          <select
            className="tick-select"
            aria-label="Tick interval"
            value={sim.tickMs}
            onChange={(e) => sim.setTickMs(Number(e.target.value))}
          >
            {tickChoices.map((c) => (
              <option key={c.ms} value={c.ms}>
                {c.label}
              </option>
            ))}
          </select>
        </div>
      )}
      {selected && sim.liveValues.length > 0 && (
        <div className="live-values">
          <h3 className="live-heading">Live Values</h3>
          <ul aria-label="Live values">
            {selected.points.map((p, i) => (
              <li key={i} className="live-line">
                <span className="live-label">{p.label}</span>
                <span className="live-value">{pointValueText(p, liveValueAt(p, i, sim.liveValues))}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
