import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import { App } from '../app/App';
import { setTransport } from '../shared/bridge';
import { FakeTransport, type FakeHandlers } from '../shared/bridge/fake';
import { LogStore, type LogDirection } from '../shared/log';

/** A running outstation back end for the fake transport, with the default point counts. */
export function outstationBackEnd(overrides: FakeHandlers = {}): FakeHandlers {
  return {
    outstation_start: () => null,
    outstation_stop: () => null,
    outstation_read_points: () => [Array(10).fill(0), Array(10).fill(false), Array(4).fill(0)],
    outstation_read_events: () => [],
    sim_load_profile: () => null,
    sim_start: () => null,
    sim_stop: () => null,
    sim_read_values: () => {
      throw 'No profile loaded';
    },
    ...overrides,
  };
}

/** A connected outstation as the master sees it: reads answer `readValue(position)` for each tag. */
export function masterBackEnd(overrides: FakeHandlers = {}, readValue = (position: number) => 10 + position): FakeHandlers {
  return {
    connect: () => null,
    disconnect: () => null,
    read_tags: ({ tags }) => tags.map((point, i) => ({ point: { ...point, scale: 1 }, value: readValue(i) })),
    event_scan: () => [],
    write_tag: () => null,
    write_analog: () => null,
    time_sync: () => null,
    freeze_counters: () => null,
    cold_restart: () => null,
    warm_restart: () => null,
    ...overrides,
  };
}

/** Renders the whole interface over a fake back end; the log store is returned for inspection. */
export function renderApp(handlers: FakeHandlers = {}) {
  const fake = new FakeTransport(handlers);
  setTransport(fake);
  const store = new LogStore();
  const view = render(<App logStore={store} />);
  const messages = () => store.entries().map((e) => `${e.direction} ${e.message}`);
  const log = (direction: LogDirection, message: string) => act(() => store.append(direction, message));
  return { ...view, fake, store, messages, log };
}

/** Lets pending fake answers settle. */
export const settle = () => act(async () => {});

/** Moves fake time on, letting answers settle on the way. */
export const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

export function setWindowWidth(width: number) {
  act(() => {
    window.innerWidth = width;
    window.dispatchEvent(new Event('resize'));
  });
}
