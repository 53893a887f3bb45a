import { useId, useState, type ChangeEvent } from 'react';
import type { WireProfile } from '../bridge';
import { fieldValue, numberProblem, wireProfiles, type NumberRule } from './numbers';
import './form.css';

export interface NumberFieldProps {
  label: string;
  value: number;
  rule: NumberRule;
  disabled?: boolean;
  onChange: (value: number) => void;
}

// Text a number input could not read: its DOM value is empty while the user still sees what they typed.
const unreadableText = '\u0000';

/**
 * A number input with its label and, beside it, what is wrong with its value as the user types.
 * The value comes from outside (a profile load or a template may change it); the typed text is kept
 * while it still reads as that value, so "1e3" or "007" are not rewritten under the cursor.
 */
export function NumberField({ label, value, rule, disabled, onChange }: NumberFieldProps) {
  const inputId = useId();
  const problemId = useId();
  const [text, setText] = useState(() => String(value));
  const typed = text === unreadableText ? Number.NaN : fieldValue(text);
  const shown = Object.is(typed, value) ? (text === unreadableText ? '' : text) : Number.isNaN(value) ? '' : String(value);
  const problem = numberProblem(value, rule);

  const change = (event: ChangeEvent<HTMLInputElement>) => {
    const unreadable = event.target.validity?.badInput === true;
    setText(unreadable ? unreadableText : event.target.value);
    onChange(fieldValue(event.target.value, unreadable));
  };

  return (
    // The problem sits outside the label, so it describes the input without becoming part of its name.
    <div className="field">
      <label className="field-label" htmlFor={inputId}>
        {label}
      </label>
      <input
        id={inputId}
        className="mono-input"
        type="number"
        inputMode="numeric"
        value={shown}
        disabled={disabled}
        aria-invalid={problem !== null}
        aria-describedby={problem !== null ? problemId : undefined}
        onChange={change}
      />
      {/* Always there, empty while the value is fine, so fields side by side keep their inputs in line. */}
      <span className="field-problem" id={problemId}>
        {problem}
      </span>
    </div>
  );
}

export interface ProtocolFieldProps {
  value: WireProfile;
  disabled?: boolean;
  onChange: (profile: WireProfile) => void;
}

/** The wire profile a connection or a server speaks. */
export function ProtocolField({ value, disabled, onChange }: ProtocolFieldProps) {
  return (
    <label className="field">
      <span className="field-label">Protocol</span>
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as WireProfile)}>
        {wireProfiles.map((p) => (
          <option key={p.value} value={p.value}>
            {p.label}
          </option>
        ))}
      </select>
    </label>
  );
}
