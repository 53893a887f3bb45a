import type { WireProfile } from '../../shared/bridge';

/** Where the master's connection stands. `lost`: it broke while connected, and the master reconnects by itself. */
export type LinkState = 'disconnected' | 'connecting' | 'connected' | 'lost';

/** A reconnect of a lost link: the attempt it is at (1 first), and the seconds left before it (null while it runs). */
export interface Reconnect {
  attempt: number;
  secondsLeft: number | null;
}

/** The countdown as the status bar and the form show it. */
export function reconnectText(reconnect: Reconnect | null): string | null {
  if (reconnect === null) return null;
  return reconnect.secondsLeft === null ? 'Reconnecting…' : `Reconnecting in ${reconnect.secondsLeft} s`;
}

/** Time-outs in a row, with no answer between them, after which the link counts as lost. */
export const timeoutsUntilLost = 3;
export const firstRetryMs = 1000;
export const longestRetryMs = 30_000;

/** The pause before reconnect attempt `attempt` (0 first): 1 s, doubling each time, at most 30 s. */
export function retryDelayMs(attempt: number): number {
  return Math.min(longestRetryMs, firstRetryMs * 2 ** Math.min(attempt, 16));
}

// The back end's texts for a connection that no longer carries anything: the stream ended or was
// reset, a send or a read on the socket failed, or the back end holds no connection at all.
const brokenLink = [
  /^Not connected$/,
  /\b(Read frame header|Read frame body|Send ASDU|Send link reset) failed:/,
  /\bearly eof\b|\bend of file\b/i,
  /\bbroken pipe\b/i,
  /\bconnection (reset|aborted|closed|refused)\b/i,
  /\bnot connected\b|\bbad file descriptor\b|\boperation canceled\b/i,
];

/**
 * How a master command's failure bears on the link: `broken` when the connection itself failed,
 * `timeout` when the outstation did not answer in time (the link may still be sound), null for a
 * failure of the exchange alone (a refused value, a parse error).
 */
export function linkFailure(text: string): 'broken' | 'timeout' | null {
  if (brokenLink.some((pattern) => pattern.test(text))) return 'broken';
  return text.startsWith('Timeout:') ? 'timeout' : null;
}

// Hints that name the other framing as what the peer speaks, or as a likely cause of its silence:
// a standard device ignores the dialect's frames, and an outstation of the dialect closes the
// connection on a standard frame, so the back end can rarely do more than name it.
const otherFraming: Record<WireProfile, RegExp[]> = {
  tavrin: [/another framing/i, /IEEE 1815/],
  ieee1815: [/another framing/i, /Tavrin(?:'s own)? (?:check octets|framing)/],
};

/** The profile a diagnosis hint points to when it names the other framing, else null. */
export function suggestedProfile(hint: string | null, current: WireProfile): WireProfile | null {
  if (hint === null || !otherFraming[current].some((pattern) => pattern.test(hint))) return null;
  return current === 'tavrin' ? 'ieee1815' : 'tavrin';
}
