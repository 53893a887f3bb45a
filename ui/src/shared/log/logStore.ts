export type LogDirection = 'tx' | 'rx' | 'info' | 'error';

export interface LogEntry {
  timestamp: number;
  direction: LogDirection;
  message: string;
}

export type AppendLog = (direction: LogDirection, message: string) => void;

/**
 * The application-wide communication log. It only grows until it is cleared, and it may grow
 * very long in a session of hours, so it keeps, beside the full list, one list per direction:
 * a filtered view is then found without walking the whole log. Lists are replaced, never changed
 * in place, only when cleared or trimmed; appends push onto them and bump the version that views
 * watch.
 *
 * With a `limit` (the log of each of a station's many outstations) it keeps the newest `limit`
 * entries at least: once a quarter more have come, the oldest are dropped in one step, so an
 * append stays cheap.
 */
export class LogStore {
  private all: LogEntry[] = [];
  private byDirection: Record<LogDirection, LogEntry[]> = { tx: [], rx: [], info: [], error: [] };
  private version = 0;
  private readonly subscribers = new Set<() => void>();

  constructor(
    private readonly now: () => number = Date.now,
    private readonly limit = Infinity,
  ) {}

  readonly append: AppendLog = (direction, message) => {
    const entry: LogEntry = { timestamp: this.now(), direction, message };
    this.all.push(entry);
    this.byDirection[direction].push(entry);
    if (this.all.length > this.limit + Math.ceil(this.limit / 4)) this.trim();
    this.changed();
  };

  readonly clear = (): void => {
    this.all = [];
    this.byDirection = { tx: [], rx: [], info: [], error: [] };
    this.changed();
  };

  /** Every entry, or those of one direction, in the order they were appended. Do not modify. */
  entries(direction?: LogDirection): readonly LogEntry[] {
    return direction ? this.byDirection[direction] : this.all;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  };

  readonly getVersion = (): number => this.version;

  private trim(): void {
    this.all = this.all.slice(this.all.length - this.limit);
    this.byDirection = { tx: [], rx: [], info: [], error: [] };
    for (const entry of this.all) this.byDirection[entry.direction].push(entry);
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.subscribers]) listener();
  }
}
