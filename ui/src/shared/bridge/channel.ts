import type { Transport } from './transport';

/** The failure of a command: `message` is the back end's error text, unchanged. */
export class CommandError extends Error {
  constructor(text: string) {
    super(text);
    this.name = 'CommandError';
  }
}

/** The text to show for a failed call: the back end's error text as it came, or the failure's own text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

type Pending = { resolve: (value: unknown) => void; reject: (error: CommandError) => void };
type Handler = (payload: unknown) => void;

/**
 * The message protocol both real transports speak: calls go out as `{"id", "cmd", "args"}` text
 * frames; answers `{"id", "ok", "result" | "error"}` and events `{"event", "payload"}` come back in
 * any order. Every call gets exactly one settlement: its answer, or the channel's closing error.
 */
export class BridgeChannel implements Transport {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<Handler>>();
  private closedText: string | null = null;

  constructor(private readonly send: (frame: string) => void) {}

  invoke(cmd: string, args: object): Promise<unknown> {
    if (this.closedText !== null) return Promise.reject(new CommandError(this.closedText));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.send(JSON.stringify({ id, cmd, args }));
      } catch (error) {
        this.pending.delete(id);
        reject(new CommandError(`Bridge send failed: ${errorText(error)}`));
      }
    });
  }

  listen(event: string, handler: Handler): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A wrapper per subscription, so the same function subscribed twice is two subscriptions.
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  /** One message from the back end, as parsed JSON or as its text. Malformed messages are dropped. */
  receive(message: unknown): void {
    let value = message;
    if (typeof value === 'string') {
      try {
        value = JSON.parse(value);
      } catch {
        console.warn('bridge: dropped a message that is not JSON');
        return;
      }
    }
    if (typeof value !== 'object' || value === null) return;
    const record = value as Record<string, unknown>;

    if (typeof record.event === 'string') {
      for (const handler of [...(this.listeners.get(record.event) ?? [])]) {
        try {
          handler(record.payload);
        } catch (error) {
          console.error(`bridge: a handler of "${record.event}" failed`, error);
        }
      }
      return;
    }

    if (typeof record.id !== 'number') return;
    const call = this.pending.get(record.id);
    if (!call) return;
    this.pending.delete(record.id);
    if (record.ok === true) {
      call.resolve(record.result === undefined ? null : record.result);
    } else {
      const text = typeof record.error === 'string' ? record.error : JSON.stringify(record.error ?? 'Unknown error');
      call.reject(new CommandError(text));
    }
  }

  /** Ends the channel: every pending call and every later one fails with `text`. */
  close(text: string): void {
    if (this.closedText !== null) return;
    this.closedText = text;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(new CommandError(text));
  }

  get pendingCount(): number {
    return this.pending.size;
  }
}
