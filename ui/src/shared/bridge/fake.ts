import { CommandError } from './channel';
import type { CommandArgs, CommandName, CommandResult, EventMap, EventName } from './commands';
import type { Transport } from './transport';

export type FakeHandlers = {
  [C in CommandName]?: (args: CommandArgs<C>) => CommandResult<C> | Promise<CommandResult<C>>;
};

export interface FakeCall {
  cmd: CommandName;
  args: object;
}

/**
 * A stand-in back end for unit tests. Each command runs its handler; a handler that throws (a text
 * or an Error) makes the call fail with that text, and a command without a handler fails with
 * "Command <name> not found", as an unknown name does in the back end. Answers always arrive
 * asynchronously, as they do over the real bridge.
 */
export class FakeTransport implements Transport {
  readonly calls: FakeCall[] = [];
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public handlers: FakeHandlers = {}) {}

  async invoke(cmd: string, args: object): Promise<unknown> {
    this.calls.push({ cmd: cmd as CommandName, args });
    await Promise.resolve();
    const handler = this.handlers[cmd as CommandName] as ((a: object) => unknown) | undefined;
    if (!handler) throw new CommandError(`Command ${cmd} not found`);
    try {
      return await handler(args);
    } catch (error) {
      throw new CommandError(error instanceof Error ? error.message : String(error));
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => set.delete(entry);
  }

  emit<E extends EventName>(event: E, payload: EventMap[E]): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: EventName): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The argument objects of every call of `cmd`, in order. */
  callsOf<C extends CommandName>(cmd: C): CommandArgs<C>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args as CommandArgs<C>);
  }

  countOf(cmd: CommandName): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}
