import type { KeyboardEvent } from 'react';
import type { TraceField } from '../../shared/bridge';
import { fieldAt, pathKey, type FieldPath } from './frameModel';

export interface FieldTreeProps {
  idPrefix: string;
  fields: readonly TraceField[];
  selected: FieldPath | null;
  /** Keys of the closed branches; every branch is open otherwise. */
  closed: ReadonlySet<string>;
  onSelect: (path: number[]) => void;
  onToggle: (key: string, open: boolean) => void;
}

/** What the tree says about a field, also to assistive technology. */
export function fieldLabel(field: TraceField): string {
  const text = field.value === '' ? field.name : `${field.name}: ${field.value}`;
  if (field.ok === false) return `${text} (mismatch)`;
  if (field.ok === true) return `${text} (ok)`;
  return text;
}

export const fieldItemId = (prefix: string, key: string) => `${prefix}-field-${key.replaceAll('.', '-')}`;

/** The fields a reader can reach now, top to bottom: the children of closed branches left out. */
function visiblePaths(fields: readonly TraceField[], closed: ReadonlySet<string>): number[][] {
  const paths: number[][] = [];
  const walk = (level: readonly TraceField[], prefix: number[]) =>
    level.forEach((field, position) => {
      const path = [...prefix, position];
      paths.push(path);
      if (field.children.length > 0 && !closed.has(pathKey(path))) walk(field.children, path);
    });
  walk(fields, []);
  return paths;
}

/**
 * The decoded layers as a tree with one tab stop: Up and Down move through the open fields, Right
 * opens a branch or enters it, Left closes it or returns to its parent, Home and End jump.
 */
export function FieldTree({ idPrefix, fields, selected, closed, onSelect, onToggle }: FieldTreeProps) {
  const selectedKey = selected ? pathKey(selected) : null;

  const onKeyDown = (event: KeyboardEvent) => {
    const visible = visiblePaths(fields, closed);
    if (visible.length === 0) return;
    const at = selectedKey === null ? -1 : visible.findIndex((p) => pathKey(p) === selectedKey);
    const current = at >= 0 ? visible[at] : null;
    const branch = current ? fieldAt(fields, current) : null;
    let next: number[] | null = null;
    switch (event.key) {
      case 'ArrowDown':
        next = visible[Math.min(visible.length - 1, at + 1)];
        break;
      case 'ArrowUp':
        next = visible[at < 0 ? visible.length - 1 : Math.max(0, at - 1)];
        break;
      case 'Home':
        next = visible[0];
        break;
      case 'End':
        next = visible[visible.length - 1];
        break;
      case 'ArrowRight':
        if (!current || !branch || branch.children.length === 0) break;
        if (closed.has(pathKey(current))) onToggle(pathKey(current), true);
        else next = [...current, 0];
        break;
      case 'ArrowLeft':
        if (!current) break;
        if (branch && branch.children.length > 0 && !closed.has(pathKey(current))) onToggle(pathKey(current), false);
        else if (current.length > 1) next = current.slice(0, -1);
        break;
      default:
        return;
    }
    event.preventDefault();
    if (next) onSelect(next);
  };

  const renderLevel = (level: readonly TraceField[], prefix: number[]) =>
    level.map((field, position) => {
      const path = [...prefix, position];
      const key = pathKey(path);
      const branch = field.children.length > 0;
      const open = branch && !closed.has(key);
      const isSelected = key === selectedKey;
      return (
        <li
          key={key}
          id={fieldItemId(idPrefix, key)}
          role="treeitem"
          aria-label={fieldLabel(field)}
          aria-level={path.length}
          aria-selected={isSelected}
          aria-expanded={branch ? open : undefined}
        >
          <div
            className={`field-line${isSelected ? ' selected' : ''}${field.ok === false ? ' failed' : ''}`}
            style={{ paddingLeft: 4 + (path.length - 1) * 14 }}
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => onSelect(path)}
          >
            <span
              className="field-twisty"
              aria-hidden="true"
              onClick={(event) => {
                if (!branch) return;
                event.stopPropagation();
                onToggle(key, !open);
              }}
            >
              {branch ? (open ? '▾' : '▸') : ''}
            </span>
            <span className="field-name">{field.name}</span>
            {field.value !== '' && <span className="field-value">{field.value}</span>}
            {field.ok === true && <span className="field-check ok">✓</span>}
            {field.ok === false && <span className="field-check failed">✗ mismatch</span>}
          </div>
          {open && (
            <ul role="group" className="field-group">
              {renderLevel(field.children, path)}
            </ul>
          )}
        </li>
      );
    });

  return (
    <ul
      className="field-tree"
      role="tree"
      aria-label="Decoded fields"
      tabIndex={0}
      aria-activedescendant={selectedKey !== null ? fieldItemId(idPrefix, selectedKey) : undefined}
      onKeyDown={onKeyDown}
    >
      {renderLevel(fields, [])}
    </ul>
  );
}
