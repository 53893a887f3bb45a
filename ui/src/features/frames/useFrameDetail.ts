import { useEffect, useState } from 'react';
import { errorText, invoke, type TraceField } from '../../shared/bridge';

export type FrameDetailState =
  | { state: 'decoding' }
  | { state: 'decoded'; fields: TraceField[] }
  | { state: 'failed'; text: string };

/** One frame's decoded layers, asked of the back end when the frame is shown (lists carry none). */
export function useFrameDetail(id: number): FrameDetailState {
  const [detail, setDetail] = useState<FrameDetailState>({ state: 'decoding' });
  useEffect(() => {
    let current = true;
    setDetail({ state: 'decoding' });
    invoke('trace_frame', { id }).then(
      (decoded) => {
        if (current) setDetail({ state: 'decoded', fields: Array.isArray(decoded?.fields) ? decoded.fields : [] });
      },
      (error) => {
        if (current) setDetail({ state: 'failed', text: errorText(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [id]);
  return detail;
}
