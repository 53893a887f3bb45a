import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SimDnp3Profile } from '../../shared/bridge';
import { advance, outstationBackEnd, renderApp, settle } from '../../test/renderApp';
import { builtInTemplates, feederTemplate, transformerTemplate } from './builtIn';
import { customTemplatesKey, pointValueText, templateNeeds, templateRows } from './templates';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const templateSelect = () => screen.getByRole('combobox', { name: 'Device template' });
const pick = async (id: string) => {
  fireEvent.change(templateSelect(), { target: { value: id } });
  await settle();
};
const count = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
const liveLines = () =>
  within(screen.getByRole('list', { name: 'Live values' }))
    .getAllByRole('listitem')
    .map((li) => [li.firstChild?.textContent, li.lastChild?.textContent]);

async function startServer(handlers = outstationBackEnd()) {
  const app = renderApp(handlers);
  click('Outstation');
  click('Start Server');
  await settle();
  return app;
}

const customTemplate = (id: string, name: string): SimDnp3Profile => ({
  id,
  name,
  description: 'stored',
  points: [{ key: 'k', label: 'Tank', group: 30, variation: 4, index: 0, base: 3, variance: 0, noise: 0, periodMs: 10 }],
});

describe('built-in templates', () => {
  it('hold their points with absent fields left out', () => {
    expect(builtInTemplates.map((t) => [t.id, t.points.length])).toEqual([
      ['feeder', 16],
      ['transformer', 10],
    ]);
    const keys = (t: SimDnp3Profile, key: string) => Object.keys(t.points.find((p) => p.key === key)!).sort();
    const core = ['base', 'group', 'index', 'key', 'label', 'noise', 'periodMs', 'variance', 'variation'];
    expect(keys(feederTemplate, 'v_ab')).toEqual([...core, 'decimals', 'unit'].sort());
    expect(keys(feederTemplate, 'pf')).toEqual([...core, 'decimals', 'max', 'min'].sort());
    expect(keys(feederTemplate, 'breaker')).toEqual([...core, 'isBool'].sort());
    expect(keys(feederTemplate, 'pulse_2')).toEqual([...core, 'decimals', 'max', 'min'].sort());
    expect(keys(transformerTemplate, 'tap_pos')).toEqual([...core, 'decimals'].sort());
    expect(transformerTemplate.points.find((p) => p.key === 'oil_temp')).toEqual({
      key: 'oil_temp',
      label: 'OilTemp',
      group: 30,
      variation: 4,
      index: 0,
      base: 62.3,
      variance: 1.5,
      noise: 0.3,
      periodMs: 60,
      min: 50,
      max: 85,
      decimals: 1,
      unit: '°C',
    });
  });

  it.each([
    [feederTemplate, { analog: 10, binary: 2, counter: 4 }],
    [transformerTemplate, { analog: 7, binary: 3, counter: 1 }],
    [{ ...feederTemplate, points: [] }, { analog: 0, binary: 1, counter: 1 }],
  ])('template %# needs %j', (template, needs) => {
    expect(templateNeeds(template)).toEqual(needs);
  });
});

describe('choosing a template', () => {
  it('raises 2/2/0 to 7/3/1 for the transformer and never lowers a count', async () => {
    renderApp(outstationBackEnd());
    click('Outstation');
    fireEvent.change(screen.getByLabelText('Analog Points'), { target: { value: '2' } });
    fireEvent.change(screen.getByLabelText('Binary Points'), { target: { value: '2' } });
    fireEvent.change(screen.getByLabelText('Counters'), { target: { value: '0' } });
    await pick('transformer');
    expect([count('Analog Points'), count('Binary Points'), count('Counters')]).toEqual(['7', '3', '1']);
    await pick('feeder');
    expect([count('Analog Points'), count('Binary Points'), count('Counters')]).toEqual(['10', '3', '4']);
    await pick('transformer');
    expect([count('Analog Points'), count('Binary Points'), count('Counters')]).toEqual(['10', '3', '4']);
  });

  it('loads nothing while the server is stopped; after the start, Play sends the template', async () => {
    const { fake, messages } = renderApp(outstationBackEnd());
    await pick('feeder');
    expect(screen.getByText(/13.8kV distribution feeder with voltage, current, power, frequency/)).toHaveTextContent(
      '13.8kV distribution feeder with voltage, current, power, frequency16 data points',
    );
    expect(fake.countOf('sim_load_profile')).toBe(0);
    expect(messages()).toEqual([]);
    expect(screen.queryByRole('button', { name: '▶ Play' })).toBeNull();

    click('Outstation');
    click('Start Server');
    await settle();
    click('▶ Play');
    await settle();
    expect(fake.callsOf('sim_start')).toEqual([{ profile: feederTemplate, intervalMs: 1000 }]);
    expect(messages().at(-1)).toBe('info Simulation started (1000ms tick)');
    expect(screen.getByRole('button', { name: '❚❚ Pause' })).toBeInTheDocument();
  });

  it('loading another template while the simulation runs shows Play again and logs the new name', async () => {
    const { fake, messages } = await startServer();
    await pick('feeder');
    click('▶ Play');
    await settle();
    await pick('transformer');
    expect(fake.callsOf('sim_load_profile').at(-1)).toEqual({ profile: transformerTemplate });
    expect(messages().at(-1)).toBe('info Loaded template: Transformer-1 (10MVA 69/13.8kV)');
    expect(screen.getByRole('button', { name: '▶ Play' })).toBeInTheDocument();
  });

  it('keeps the template selected and the counts raised when the load fails', async () => {
    const { messages } = await startServer(
      outstationBackEnd({
        sim_load_profile: () => {
          throw 'Outstation not running';
        },
      }),
    );
    await pick('transformer');
    expect(messages().at(-1)).toBe('error Load template failed: Outstation not running');
    expect(templateSelect()).toHaveValue('transformer');
  });

  it('choosing the empty entry keeps the previous template', async () => {
    renderApp(outstationBackEnd());
    await pick('transformer');
    await pick('');
    expect(templateSelect()).toHaveValue('transformer');
    expect(screen.getByText(/10 data points/)).toBeInTheDocument();
  });
});

describe('custom templates', () => {
  it('lists stored templates under "Custom"; one reusing the id "feeder" selects the built-in feeder', async () => {
    localStorage.setItem(
      customTemplatesKey,
      JSON.stringify([customTemplate('feeder', 'My feeder'), customTemplate('tank', 'Tank farm'), 42, { id: 'x' }]),
    );
    renderApp(outstationBackEnd());
    const custom = screen.getByRole('group', { name: 'Custom' });
    expect(within(custom).getAllByRole('option').map((o) => o.textContent)).toEqual(['My feeder', 'Tank farm']);
    await pick('feeder');
    expect(screen.getByText(/16 data points/)).toBeInTheDocument();
    await pick('tank');
    expect(screen.getByText(/1 data points/)).toBeInTheDocument();
  });

  it.each([
    ['a JSON object', JSON.stringify({ id: 'tank' })],
    ['text that is not JSON', '[{'],
    ['an empty list', '[]'],
  ])('%s gives no "Custom" group', (_name, stored) => {
    localStorage.setItem(customTemplatesKey, stored);
    renderApp(outstationBackEnd());
    expect(screen.queryByRole('group', { name: 'Custom' })).toBeNull();
    expect(within(screen.getByRole('group', { name: 'Built-in' })).getAllByRole('option')).toHaveLength(2);
  });
});

describe('play, pause and tick', () => {
  it('sends the chosen tick at the next Play, and pauses', async () => {
    const { fake, messages } = await startServer();
    await pick('transformer');
    fireEvent.change(screen.getByRole('combobox', { name: 'Tick interval' }), { target: { value: '500' } });
    click('▶ Play');
    await settle();
    expect(fake.callsOf('sim_start')[0].intervalMs).toBe(500);
    expect(messages().at(-1)).toBe('info Simulation started (500ms tick)');
    click('❚❚ Pause');
    await settle();
    expect(fake.countOf('sim_stop')).toBe(1);
    expect(messages().at(-1)).toBe('info Simulation paused');
    expect(screen.getByRole('button', { name: '▶ Play' })).toBeInTheDocument();
  });

  it.each([
    ['Play', 'sim_start', 'error Sim start failed: Outstation not running', '▶ Play'],
    ['Pause', 'sim_stop', 'error Sim stop failed: Outstation not running', '❚❚ Pause'],
  ] as const)('a failed %s logs the error and keeps the button', async (_name, command, logLine, button) => {
    const { fake, messages } = await startServer();
    await pick('feeder');
    if (command === 'sim_stop') {
      click('▶ Play');
      await settle();
    }
    fake.handlers[command] = () => {
      throw 'Outstation not running';
    };
    click(command === 'sim_start' ? '▶ Play' : '❚❚ Pause');
    await settle();
    expect(messages().at(-1)).toBe(logLine);
    expect(screen.getByRole('button', { name: button })).toBeInTheDocument();
  });

  it('stopping the server while the simulation runs stops the simulation first', async () => {
    const { fake } = await startServer();
    await pick('feeder');
    click('▶ Play');
    await settle();
    fake.handlers.sim_stop = () => {
      throw 'ignored';
    };
    click('Stop Server');
    await settle();
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === 'sim_stop' || c === 'outstation_stop');
    expect(order).toEqual(['sim_stop', 'outstation_stop']);
    click('Start Server');
    await settle();
    expect(screen.getByRole('button', { name: '▶ Play' })).toBeInTheDocument();
  });
});

describe('live values', () => {
  it('reads every 500 ms in either mode, shows base values until a value arrives, and keeps the last non-empty read', async () => {
    let values: number[] = [];
    const { fake } = await startServer(outstationBackEnd({ sim_read_values: () => values }));
    await pick('transformer');
    await advance(500);
    expect(fake.countOf('sim_read_values')).toBe(1);
    expect(screen.queryByRole('list', { name: 'Live values' })).toBeNull();

    values = [63.14, 80, 5, 430.25, 10.2, 69, 13.8, 0.5, 0.49];
    click('Master');
    await advance(500);
    expect(fake.countOf('sim_read_values')).toBe(2);
    values = [];
    await advance(500);
    expect(liveLines()).toEqual([
      ['OilTemp', '63.1 °C'],
      ['WindingTemp', '80.0 °C'],
      ['TapPosition', '5'],
      ['LoadCurrent', '430.3 A'],
      ['LoadMVA', '10.2 MVA'],
      ['Voltage_HV', '69.0 kV'],
      ['Voltage_LV', '13.80 kV'],
      ['FanGroup1', 'Online'],
      ['FanGroup2', 'Offline'],
      ['Alarm', 'Offline'],
    ]);
  });

  it('does not read without a selected template or a running server', async () => {
    const { fake } = renderApp(outstationBackEnd());
    await pick('feeder');
    await advance(2000);
    click('Outstation');
    click('Start Server');
    await settle();
    await advance(2000);
    expect(fake.countOf('sim_read_values')).toBe(4);
    click('Stop Server');
    await settle();
    await advance(2000);
    expect(fake.countOf('sim_read_values')).toBe(4);
  });

  it.each([
    [{ isBool: true }, 0.5, 'Online'],
    [{ isBool: true }, 0.49, 'Offline'],
    [{ decimals: 2, unit: 'kV' }, 13.82, '13.82 kV'],
    [{}, 1, '1.00'],
    [{ decimals: 0 }, 1234.5, '1235'],
    [{ decimals: 500 }, 1, '1.00'],
    [{ decimals: 1 }, null, 'NaN'],
  ])('a point %j with value %j reads %j', (fields, value, text) => {
    const point = { key: 'k', label: 'L', group: 30, variation: 4, index: 0, base: 0, variance: 0, noise: 0, periodMs: 1 };
    expect(pointValueText({ ...point, ...fields }, value)).toBe(text);
  });

  it('offers template rows named after the labels, with the live text', () => {
    expect(templateRows(feederTemplate, [13.9]).slice(0, 2)).toEqual([
      { name: 'Voltage_AB', group: 30, variation: 4, index: 0, value: '13.90 kV' },
      { name: 'Voltage_BC', group: 30, variation: 4, index: 1, value: '13.76 kV' },
    ]);
  });
});
