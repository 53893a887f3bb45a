import { clockTime, isoLocal } from '../../shared/format/time';
import type { LogDirection, LogEntry } from '../../shared/log';

export type LogFilter = 'all' | 'tx' | 'rx' | 'info';

export const maxShownLines = 500;
export const copiedMarkerMs = 800;
export const copiedAllStatusMs = 1500;
export const savedStatusMs = 3000;

export const directionLabel: Record<LogDirection, string> = {
  tx: 'TX',
  rx: 'RX',
  info: '──',
  error: '✗',
};

/** The entries whose message holds the search text, any case; all of them for an empty search. */
export function searchEntries(entries: readonly LogEntry[], search: string): readonly LogEntry[] {
  const text = search.trim().toLowerCase();
  if (text === '') return entries;
  return entries.filter((entry) => entry.message.toLowerCase().includes(text));
}

/** "<HH:MM:SS> <label> <message>", the form of a copied line. */
export function lineText(entry: LogEntry): string {
  return `${clockTime(entry.timestamp)} ${directionLabel[entry.direction]} ${entry.message}`;
}

export function copyAllText(entries: readonly LogEntry[]): string {
  return entries.map(lineText).join('\n');
}

/** The direction as the CSV writes it: plain words a spreadsheet filter can use. */
export const csvDirection: Record<LogDirection, string> = {
  tx: 'TX',
  rx: 'RX',
  info: 'info',
  error: 'error',
};

function csvField(text: string): string {
  return `"${text.replaceAll('"', '""')}"`;
}

export function csvText(entries: readonly LogEntry[]): string {
  const lines = ['Timestamp,Direction,Message'];
  for (const entry of entries) {
    lines.push(`${isoLocal(entry.timestamp)},${csvDirection[entry.direction]},${csvField(entry.message)}`);
  }
  return lines.join('\n');
}

/** "modbus-log-YYYY-MM-DDTHH-MM-SS.csv" in UTC: no colon, which some file systems refuse. */
export function csvFileName(now: Date): string {
  return `modbus-log-${now.toISOString().slice(0, 19).replaceAll(':', '-')}.csv`;
}
