import { useRef, useState, type FormEvent } from 'react';
import { useModal } from '../../shared/dialog/useModal';
import { writeTypes, type WriteType } from './write';

export interface WriteDialogProps {
  name: string;
  /** The row's value text, dash placeholders already emptied. */
  initialValue: string;
  onWrite: (text: string, type: WriteType) => Promise<void>;
  onClose: () => void;
  /** What a type does not send as it is, said before sending; nothing when it goes as chosen. */
  noteFor?: (type: WriteType) => string | null;
}

export function WriteDialog({ name, initialValue, onWrite, onClose, noteFor }: WriteDialogProps) {
  const [type, setType] = useState<WriteType>('int16');
  const [text, setText] = useState(initialValue);
  const empty = text === '';
  const note = noteFor?.(type) ?? null;
  const card = useRef<HTMLFormElement>(null);
  useModal(card, onClose);

  // The dialog stays open until the write has completed; Write may be pressed again meanwhile.
  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (type !== 'bool' && empty) return;
    void onWrite(text, type).finally(onClose);
  };

  return (
    <div className="backdrop" data-testid="write-backdrop" onClick={onClose}>
      <form
        ref={card}
        className="write-card"
        role="dialog"
        aria-modal="true"
        aria-label="Write value"
        onClick={(e) => e.stopPropagation()}
        onSubmit={submit}
      >
        <div className="write-heading">
          <h2>Write Value</h2>
          <span className="write-point">{name}</span>
        </div>
        <label className="write-field">
          <span className="write-label">Type</span>
          <select value={type} onChange={(e) => setType(e.target.value as WriteType)}>
            {writeTypes.map((t) => (
              <option key={t.key} value={t.key}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
        {note && (
          <p className="write-note" role="note">
            {note}
          </p>
        )}
        {type === 'bool' ? (
          <div className="write-field" role="group" aria-labelledby="write-value-label">
            <span className="write-label" id="write-value-label">
              Value
            </span>
            <div className="bool-choice">
              {(['false', 'true'] as const).map((choice) => (
                <button
                  key={choice}
                  type="button"
                  aria-pressed={text === choice}
                  className={text === choice ? 'chosen' : undefined}
                  onClick={() => setText(choice)}
                >
                  {choice === 'true' ? 'True' : 'False'}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <label className="write-field">
            <span className="write-label">Value</span>
            <input
              className="write-value"
              autoFocus
              value={text}
              placeholder={initialValue === '' ? 'Enter value' : `Current: ${initialValue}`}
              onChange={(e) => setText(e.target.value)}
            />
          </label>
        )}
        <div className="write-actions">
          <button type="button" className="write-cancel" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className={empty ? 'write-submit faint' : 'write-submit'} disabled={type !== 'bool' && empty}>
            Write
          </button>
        </div>
      </form>
    </div>
  );
}
