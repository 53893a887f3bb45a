import { describe, expect, it } from 'vitest';
import { LogStore } from './logStore';

describe('log store with a limit', () => {
  it('keeps at least the newest entries, each direction list in step with the whole', () => {
    const store = new LogStore(() => 0, 8);
    for (let i = 0; i < 30; i++) store.append(i % 3 === 0 ? 'rx' : 'info', `line ${i}`);
    const kept = store.entries().map((e) => e.message);
    expect(kept.length).toBeGreaterThanOrEqual(8);
    expect(kept.length).toBeLessThanOrEqual(10);
    expect(kept.at(-1)).toBe('line 29');
    // Kept in order without a gap.
    const first = Number(kept[0].split(' ')[1]);
    expect(kept).toEqual(Array.from({ length: kept.length }, (_, i) => `line ${first + i}`));
    expect(store.entries('rx').map((e) => e.message)).toEqual(kept.filter((m) => Number(m.split(' ')[1]) % 3 === 0));
    expect(store.entries('info')).toHaveLength(kept.length - store.entries('rx').length);
  });

  it('keeps everything without one', () => {
    const store = new LogStore(() => 0);
    for (let i = 0; i < 5000; i++) store.append('tx', `line ${i}`);
    expect(store.entries()).toHaveLength(5000);
  });
});
