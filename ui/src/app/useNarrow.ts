import { useEffect, useState } from 'react';

export const narrowBelowPx = 768;

const isNarrow = () => window.innerWidth < narrowBelowPx;

/** True while the window's inner width is below 768 px; follows every resize. */
export function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(isNarrow);
  useEffect(() => {
    const update = () => setNarrow(isNarrow());
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return narrow;
}
