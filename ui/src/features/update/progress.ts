import type { UpdateProgress } from '../../shared/bridge';

/** What the update button shows while an update downloads and installs. */
export interface InstallProgress {
  /** Bytes expected; 0 while the length is unknown. */
  total: number;
  received: number;
  text: string;
}

export const downloading: InstallProgress = { total: 0, received: 0, text: 'Downloading...' };
export const restartingText = 'Restarting...';

/** The next state after one progress event of the download. */
export function applyProgress(state: InstallProgress, event: UpdateProgress): InstallProgress {
  switch (event.event) {
    case 'Started':
      return { ...state, total: event.content_length ?? 0 };
    case 'Progress': {
      const received = state.received + event.chunk_length;
      const text =
        state.total > 0 ? `Downloading... ${Math.round((received / state.total) * 100)}%` : state.text;
      return { ...state, received, text };
    }
    case 'Finished':
      return { ...state, text: 'Installing...' };
  }
}
