import type { TraceFrame } from '../../shared/bridge';
import { anyTime, searchText, type FrameMark, type TimeFilter } from './frameModel';

/**
 * How many frames the list keeps: the newest, so hours of tracing cannot fill the page's memory. As
 * many as the back end keeps for the capture, so the list can show what an export saves.
 */
export const frameCapacity = 10_000;

/** The detail pane's share of the panel's height: at first, and the bounds a drag keeps to. */
export const detailShare = { initial: 0.6, min: 0.2, max: 0.85 };

/** Frames taken from the back end at once, oldest first. */
export interface FrameBatch {
  frames: TraceFrame[];
  /** Frames the page missed since the trace was enabled or cleared: the back end let them go first. */
  dropped: number;
}

/** A frame as the list keeps it, with the text its filter looks in worked out once. */
export interface ListedFrame {
  frame: TraceFrame;
  search: string;
}

/**
 * The frames the trace has delivered. Each batch from the back end changes the list once, so a fast
 * poll costs one redraw per batch, not one per frame. While paused, frames are held back rather than
 * shown and join the list on resume; the held ones are bounded like the list.
 * The list is replaced on every change, never changed in place, so views can compare it by identity.
 */
export class FrameStore {
  private list: readonly ListedFrame[] = [];
  private held: ListedFrame[] = [];
  private arrivedWhilePaused = 0;
  private removedCount = 0;
  private droppedCount = 0;
  private isPaused = false;
  // What the view shows, kept here so it outlives a tab or layout change.
  private filterText = '';
  private time: TimeFilter = anyTime;
  private share = detailShare.initial;
  private selected: number | null = null;
  private version = 0;
  private readonly subscribers = new Set<() => void>();

  constructor(readonly capacity = frameCapacity) {}

  readonly receive = (batch: FrameBatch): void => {
    const frames = Array.isArray(batch?.frames) ? batch.frames : [];
    const listed = frames.map((frame) => ({ frame, search: searchText(frame) }));
    if (typeof batch?.dropped === 'number') this.droppedCount = batch.dropped;
    if (this.isPaused) {
      this.arrivedWhilePaused += listed.length;
      this.held.push(...listed);
      const excess = this.held.length - this.capacity;
      if (excess > 0) {
        this.held.splice(0, excess);
        this.removedCount += excess;
      }
    } else {
      this.add(listed);
    }
    this.changed();
  };

  readonly setPaused = (paused: boolean): void => {
    if (paused === this.isPaused) return;
    this.isPaused = paused;
    if (!paused) {
      this.add(this.held);
      this.held = [];
      this.arrivedWhilePaused = 0;
    }
    this.changed();
  };

  readonly setFilter = (text: string): void => {
    this.filterText = text;
    this.changed();
  };

  readonly setTimeFilter = (filter: TimeFilter): void => {
    this.time = filter;
    this.changed();
  };

  /** Marks a frame as one end of the time filter, and filters by the marks. */
  readonly mark = (end: 'from' | 'to', frame: FrameMark): void => {
    const marks = this.time.kind === 'between' ? this.time : { from: null, to: null };
    this.time = { kind: 'between', from: marks.from, to: marks.to, [end]: { id: frame.id, timeUs: frame.timeUs } };
    this.changed();
  };

  readonly setDetailShare = (share: number): void => {
    const bounded = Math.min(detailShare.max, Math.max(detailShare.min, share));
    if (bounded === this.share) return;
    this.share = bounded;
    this.changed();
  };

  readonly select = (id: number | null): void => {
    if (id === this.selected) return;
    this.selected = id;
    this.changed();
  };

  /** Forgets every frame, held ones too, the counts and the selection. */
  readonly clear = (): void => {
    this.list = [];
    this.selected = null;
    this.held = [];
    this.arrivedWhilePaused = 0;
    this.removedCount = 0;
    this.droppedCount = 0;
    // Marks name frames that are gone now.
    if (this.time.kind === 'between') this.time = anyTime;
    this.changed();
  };

  /** The listed frames, oldest first. Do not modify. */
  frames(): readonly ListedFrame[] {
    return this.list;
  }

  get filter(): string {
    return this.filterText;
  }

  get timeFilter(): TimeFilter {
    return this.time;
  }

  /** The detail pane's share of the panel's height. */
  get detailShare(): number {
    return this.share;
  }

  /** The id of the chosen frame, which may since have left the list. */
  get selectedId(): number | null {
    return this.selected;
  }

  get paused(): boolean {
    return this.isPaused;
  }

  /** Frames that arrived since the pause began (also those the bound has since let go). */
  get pausedArrivals(): number {
    return this.arrivedWhilePaused;
  }

  /** Older frames the bound has removed from the list since the last clear. */
  get removed(): number {
    return this.removedCount;
  }

  /** Frames the back end dropped before they reached the page, as it last reported. */
  get dropped(): number {
    return this.droppedCount;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  };

  readonly getVersion = (): number => this.version;

  private add(listed: readonly ListedFrame[]): void {
    if (listed.length === 0) return;
    const excess = Math.max(0, this.list.length + listed.length - this.capacity);
    this.removedCount += excess;
    this.list = excess >= this.list.length
      ? listed.slice(excess - this.list.length)
      : [...this.list.slice(excess), ...listed];
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.subscribers]) listener();
  }
}
