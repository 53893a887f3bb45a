import { useRef, useState, type FormEvent } from 'react';
import type { BinaryControl, Dnp3Point } from '../../shared/bridge';
import { useModal } from '../../shared/dialog/useModal';
import { NumberField } from '../../shared/form/NumberField';
import { numberProblem } from '../../shared/form/numbers';
import type { Operate } from './useMasterSession';
import {
  analogProblem,
  analogVariations,
  binaryControls,
  controlTexts,
  defaultPulse,
  pulseTimeRule,
  variationTexts,
  writeNumber,
  type AnalogVariation,
} from './write';

export interface ControlDialogProps {
  /** The point operated: a binary output by its control, an analog output by its value. */
  tag: Dnp3Point;
  kind: 'binary' | 'analog';
  /** The value text the analog field starts with. */
  initialValue: string;
  onOperate: (command: Operate) => Promise<void>;
  onClose: () => void;
}

/** The standard protocol's commands: a binary control, or an analog output in a chosen variation, either directly or select before operate. */
export function ControlDialog({ tag, kind, initialValue, onOperate, onClose }: ControlDialogProps) {
  const [control, setControl] = useState<BinaryControl>('latch_on');
  const [variation, setVariation] = useState<AnalogVariation>(3);
  const [text, setText] = useState(initialValue);
  const [select, setSelect] = useState(false);
  const [onMs, setOnMs] = useState<number>(defaultPulse.onMs);
  const [offMs, setOffMs] = useState<number>(defaultPulse.offMs);
  const [busy, setBusy] = useState(false);
  const card = useRef<HTMLFormElement>(null);
  useModal(card, onClose);

  const value = text.trim() === '' ? null : writeNumber(text);
  const problem = kind === 'analog' ? analogProblem(value, variation) : null;
  const pulse = kind === 'binary' && controlTexts[control].pulse;
  const badTime = pulse && (numberProblem(onMs, pulseTimeRule) !== null || numberProblem(offMs, pulseTimeRule) !== null);
  const refused = (problem?.refused ?? false) || badTime;

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (refused || busy) return;
    const command: Operate =
      kind === 'binary'
        ? { kind, tag, control, select, ...(pulse ? { pulse: { onMs, offMs } } : {}) }
        : { kind, tag, value: value as number, variation, select };
    setBusy(true);
    void onOperate(command).finally(onClose);
  };

  const title = kind === 'binary' ? 'Operate' : 'Analog Output';
  return (
    <div className="backdrop" data-testid="control-backdrop" onClick={onClose}>
      <form
        ref={card}
        className="write-card"
        role="dialog"
        aria-modal="true"
        aria-label={kind === 'binary' ? 'Operate binary output' : 'Write analog output'}
        onClick={(e) => e.stopPropagation()}
        onSubmit={submit}
        noValidate
      >
        <div className="write-heading">
          <h2>{title}</h2>
          <span className="write-point">{tag.name}</span>
        </div>
        <p className="control-target">Index {tag.index}</p>
        {kind === 'binary' ? (
          <label className="write-field">
            <span className="write-label">Control</span>
            <select value={control} autoFocus onChange={(e) => setControl(e.target.value as BinaryControl)}>
              {binaryControls.map((c) => (
                <option key={c} value={c}>
                  {controlTexts[c].label}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        {pulse && (
          <div className="field-row">
            <NumberField label="On time (ms)" value={onMs} rule={pulseTimeRule} onChange={setOnMs} />
            <NumberField label="Off time (ms)" value={offMs} rule={pulseTimeRule} onChange={setOffMs} />
          </div>
        )}
        {kind === 'analog' && (
          <>
            <label className="write-field">
              <span className="write-label">Variation</span>
              <select value={variation} onChange={(e) => setVariation(Number(e.target.value) as AnalogVariation)}>
                {analogVariations.map((v) => (
                  <option key={v} value={v}>
                    {variationTexts[v]}
                  </option>
                ))}
              </select>
            </label>
            <label className="write-field">
              <span className="write-label">Value</span>
              <input
                className="write-value"
                autoFocus
                value={text}
                inputMode="decimal"
                aria-invalid={refused}
                aria-describedby={problem ? 'control-problem' : undefined}
                placeholder={initialValue === '' ? 'Enter value' : `Current: ${initialValue}`}
                onChange={(e) => setText(e.target.value)}
              />
              {problem && (
                <span id="control-problem" className={refused ? 'field-problem' : 'field-note'}>
                  {problem.text}
                </span>
              )}
            </label>
          </>
        )}
        <label className="control-check">
          <input type="checkbox" checked={select} onChange={(e) => setSelect(e.target.checked)} />
          Select before operate
        </label>
        <div className="write-actions">
          <button type="button" className="write-cancel" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className={refused ? 'write-submit faint' : 'write-submit'} disabled={refused || busy}>
            {kind === 'binary' ? 'Operate' : 'Write'}
          </button>
        </div>
      </form>
    </div>
  );
}
