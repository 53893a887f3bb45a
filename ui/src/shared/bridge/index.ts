import type { CommandArgs, CommandName, CommandResult, EventMap, EventName } from './commands';
import { createDefaultTransport, type Transport } from './transport';

export * from './commands';
export { CommandError, errorText } from './channel';
export type { Transport } from './transport';

let current: Transport | null = null;

function transport(): Transport {
  current ??= createDefaultTransport();
  return current;
}

/** Replaces the transport (tests use a fake one); returns the one it replaced. */
export function setTransport(next: Transport | null): Transport | null {
  const previous = current;
  current = next;
  return previous;
}

// The arguments may be left out where every one of them may be.
type ArgsParam<C extends CommandName> = Record<never, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/** Calls a back-end command; rejects with a `CommandError` carrying the back end's text. */
export function invoke<C extends CommandName>(cmd: C, ...[args]: ArgsParam<C>): Promise<CommandResult<C>> {
  return transport().invoke(cmd, args ?? {}) as Promise<CommandResult<C>>;
}

/** Subscribes to a back-end event; returns the unsubscribe function. */
export function listen<E extends EventName>(event: E, handler: (payload: EventMap[E]) => void): () => void {
  return transport().listen(event, handler as (payload: unknown) => void);
}
