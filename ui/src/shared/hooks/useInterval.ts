import { useEffect, useRef } from 'react';

/**
 * Runs `tick` every `ms` milliseconds while `active`; the first tick comes one period after the
 * start, not at once. Ticks never wait for earlier ones. The latest `tick` is always the one
 * called, so callers need not memoise it.
 */
export function useInterval(tick: () => void, ms: number, active: boolean): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => latest.current(), ms);
    return () => clearInterval(timer);
  }, [ms, active]);
}
