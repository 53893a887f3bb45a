import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { platform } from '../../shared/platform';
import { useLogVersion, type LogEntry, type LogStore } from '../../shared/log';
import { clockTime, isoLocal, localDate } from '../../shared/format/time';
import {
  copiedAllStatusMs,
  copiedMarkerMs,
  copyAllText,
  csvFileName,
  csvText,
  directionLabel,
  lineText,
  maxShownLines,
  savedStatusMs,
  searchEntries,
  type LogFilter,
} from './logText';

const filters: { value: LogFilter; label: string }[] = [
  { value: 'all', label: 'All' },
  { value: 'tx', label: 'TX' },
  { value: 'rx', label: 'RX' },
  { value: 'info', label: 'Info' },
];

export interface LogPanelProps {
  store: LogStore;
  /** Whose log it is, where it is not the application's (a station outstation's name). */
  source?: string | null;
  /** Told the file name after a CSV export. */
  onExported?: (fileName: string) => void;
}

// Memoised: the shell re-renders on every refresh of the other views, and a long log should not
// be redrawn for those.
export const LogPanel = memo(function LogPanel({ store, source, onExported }: LogPanelProps) {
  const version = useLogVersion(store);
  const [filter, setFilter] = useState<LogFilter>('all');
  const [search, setSearch] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const [copied, setCopied] = useState<LogEntry | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const all = store.entries();
  const byDirection = filter === 'all' ? all : store.entries(filter);
  // The store appends in place, so its version, not the list, says when the list changed.
  const matching = useMemo(() => searchEntries(byDirection, search), [byDirection, search, version]);
  const shown = matching.length > maxShownLines ? matching.slice(matching.length - maxShownLines) : matching;
  const hidden = matching.length - shown.length;

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  // Each message ends at its own time, even when a newer one has taken its place.
  const later = (ms: number, action: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      action();
    }, ms);
    timers.current.add(timer);
  };

  const matchingCount = matching.length;
  useEffect(() => {
    const body = bodyRef.current;
    if (body && typeof body.scrollTo === 'function') body.scrollTo({ top: body.scrollHeight, behavior: 'smooth' });
  }, [matchingCount]);

  useEffect(() => {
    if (!menuOpen) return;
    const closeOutside = (event: MouseEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    // Esc closes it too, and the keyboard goes back to the Export button.
    const closeOnEscape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      setMenuOpen(false);
      menuRef.current?.querySelector<HTMLElement>('[aria-haspopup]')?.focus();
    };
    document.addEventListener('mousedown', closeOutside);
    document.addEventListener('keydown', closeOnEscape);
    return () => {
      document.removeEventListener('mousedown', closeOutside);
      document.removeEventListener('keydown', closeOnEscape);
    };
  }, [menuOpen]);

  const copyLine = (entry: LogEntry) => {
    platform.writeClipboard(lineText(entry)).then(
      () => {
        setCopied(entry);
        later(copiedMarkerMs, () => setCopied(null));
      },
      () => {},
    );
  };

  const showStatus = (text: string, ms: number) => {
    setStatus(text);
    later(ms, () => setStatus(null));
  };

  const copyAll = () => {
    platform.writeClipboard(copyAllText(matching)).catch(() => {});
    showStatus('Copied to clipboard', copiedAllStatusMs);
    setMenuOpen(false);
  };

  const exportCsv = () => {
    const fileName = csvFileName(new Date());
    try {
      platform.download(fileName, csvText(matching), 'text/csv');
    } catch {
      // A failed download is not reported; the status shows all the same.
    }
    showStatus(`Saved: ~/Downloads/${fileName}`, savedStatusMs);
    onExported?.(fileName);
    setMenuOpen(false);
  };

  return (
    <section className="log-panel" aria-label={source ? `Communication Log of ${source}` : 'Communication Log'}>
      <div className="panel-toolbar">
        <span className="panel-title">
          Communication Log{source && <span className="panel-title-source"> · {source}</span>}
        </span>
        <div className="log-filters" role="group" aria-label="Filter">
          {filters.map((f) => (
            <button
              key={f.value}
              type="button"
              className={filter === f.value ? 'log-filter active' : 'log-filter'}
              aria-pressed={filter === f.value}
              onClick={() => setFilter(f.value)}
            >
              {f.label}
            </button>
          ))}
        </div>
        <input
          type="search"
          className="log-search"
          aria-label="Search log"
          placeholder="Search"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <div className="log-actions">
          {status && (
            <span className="log-status" role="status">
              {status}
            </span>
          )}
          {all.length > 0 && (
            <>
              <button type="button" className="panel-action danger" onClick={store.clear}>
                Clear
              </button>
              <div className="log-export" ref={menuRef}>
                <button
                  type="button"
                  className="panel-action"
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  onClick={() => setMenuOpen((open) => !open)}
                >
                  Export
                </button>
                {menuOpen && (
                  <div className="log-menu" role="menu">
                    <button type="button" role="menuitem" onClick={copyAll}>
                      Copy All to Clipboard
                    </button>
                    <button type="button" role="menuitem" onClick={exportCsv}>
                      Export to CSV
                    </button>
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      </div>
      <div className="log-body" ref={bodyRef}>
        {all.length === 0 ? (
          <div className="log-empty">Communication log will appear here</div>
        ) : matching.length === 0 ? (
          <div className="log-empty">No matching entries</div>
        ) : (
          <>
            {hidden > 0 && <div className="log-hidden">{hidden} older entries hidden</div>}
            <ul className="log-lines" aria-label="Log entries">
              {shown.map((entry, i) => (
                <li
                  key={matching.length - shown.length + i}
                  className="log-line"
                  title="Click to copy"
                  onClick={() => copyLine(entry)}
                >
                  {/* The date shows where the panel is wide enough; the full stamp is always there for tools and the pointer. */}
                  <time
                    className="log-time"
                    dateTime={isoLocal(entry.timestamp)}
                    title={isoLocal(entry.timestamp)}
                    data-date={`${localDate(entry.timestamp)}T`}
                    data-offset={isoLocal(entry.timestamp).slice(-6)}
                  >
                    {clockTime(entry.timestamp)}
                  </time>
                  <span className={`log-dir log-dir-${entry.direction}`}>{directionLabel[entry.direction]}</span>
                  <span className="log-message">{entry.message}</span>
                  {copied === entry && <span className="log-copied">Copied</span>}
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
    </section>
  );
});
