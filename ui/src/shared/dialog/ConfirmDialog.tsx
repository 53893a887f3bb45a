import { useId, useRef } from 'react';
import { useModal } from './useModal';
import './dialog.css';

export interface ConfirmDialogProps {
  title: string;
  message: string;
  /** The confirming button's text: the action itself ("Cold Restart", "Delete"). */
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * Asks before an action that cannot be taken back. Cancel comes first and takes the focus, so Enter
 * or Esc straight away does nothing harmful.
 */
export function ConfirmDialog({ title, message, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const messageId = useId();
  useModal(card, onCancel);
  return (
    <div className="backdrop" onClick={onCancel}>
      <div
        ref={card}
        className="confirm-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id={titleId} className="confirm-title">
          {title}
        </h2>
        <p id={messageId} className="confirm-message">
          {message}
        </p>
        <div className="confirm-actions">
          <button type="button" className="confirm-cancel" onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className="confirm-danger"
            onClick={() => {
              onConfirm();
              onCancel();
            }}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
