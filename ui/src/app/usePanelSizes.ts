import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';

export type ResizeHandle = 'left' | 'right' | 'table';

export interface PanelSizes {
  left: number;
  right: number;
  table: number;
}

export const initialSizes: PanelSizes = { left: 260, right: 220, table: 300 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The size a handle gives its panel after the pointer moved by (dx, dy) from where the drag began. */
export function draggedSize(handle: ResizeHandle, start: number, dx: number, dy: number): number {
  switch (handle) {
    case 'left':
      return clamp(start + dx, 180, 400);
    case 'right':
      return clamp(start - dx, 160, 400);
    case 'table':
      return Math.max(80, start + dy);
  }
}

/** Panel sizes of the wide layout and the drag of their handles; a release anywhere ends a drag. */
export function usePanelSizes() {
  const [sizes, setSizes] = useState(initialSizes);
  const [active, setActive] = useState<ResizeHandle | null>(null);
  const drag = useRef<{ handle: ResizeHandle; x: number; y: number; start: number } | null>(null);

  useEffect(() => {
    if (!active) return;
    const move = (e: MouseEvent) => {
      const d = drag.current;
      if (!d) return;
      const size = draggedSize(d.handle, d.start, e.clientX - d.x, e.clientY - d.y);
      setSizes((s) => ({ ...s, [d.handle]: size }));
    };
    const end = () => {
      drag.current = null;
      setActive(null);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
    };
  }, [active]);

  const begin = (handle: ResizeHandle) => (e: ReactMouseEvent) => {
    e.preventDefault();
    drag.current = { handle, x: e.clientX, y: e.clientY, start: sizes[handle] };
    setActive(handle);
  };

  return { sizes, active, begin };
}
