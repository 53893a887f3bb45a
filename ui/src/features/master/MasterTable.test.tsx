import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Dnp3Value } from '../../shared/bridge';
import { masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { monitoredPoints, pointRows } from './points';
import { writeNumber, writesThroughTag, type WriteType } from './write';

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 1280;
});
afterEach(() => vi.useRealTimers());

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const table = () => screen.getByRole('table', { name: 'Master points' });
const rowOf = (name: string) => within(table()).getByRole('cell', { name }).closest('tr')!;
const dialog = () => screen.queryByRole('dialog', { name: 'Write value' });
const valueField = () => within(dialog()!).getByRole('textbox') as HTMLInputElement;
const typeSelect = () => within(dialog()!).getByRole('combobox');
const writeButton = () => within(dialog()!).getByRole('button', { name: 'Write' });
const setValue = (text: string) => fireEvent.change(valueField(), { target: { value: text } });
const chooseType = (type: WriteType) => fireEvent.change(typeSelect(), { target: { value: type } });

const [voltage, , , breaker, power] = monitoredPoints;
const notConnected = 'Not connected';

async function connectedWith(readValue: (position: number) => number | null, overrides = {}) {
  const app = renderApp(masterBackEnd(overrides, readValue as (p: number) => number));
  click('Connect');
  await settle();
  return app;
}

describe('point rows', () => {
  const value = (v: number | null, point = voltage): Dnp3Value => ({ point, value: v });
  it.each([
    ['no values yet', [], monitoredPoints.map((p) => [p.name, p.group, p.variation, p.index, '—'])],
    ['two decimals', [value(13.816), value(1)], [['Voltage', 30, 4, 0, '13.82'], ['Voltage', 30, 4, 0, '1.00']]],
    ['a value the read did not find', [value(null, breaker)], [['BreakerStatus', 1, 2, 0, '-']]],
    [
      'values without their point borrow the monitored point at their position, else stay blank',
      [{ value: 2 }, { value: 3 }, { value: 4 }, { value: 5 }, { value: 6 }, { value: 7 }] as unknown as Dnp3Value[],
      [
        ['Voltage', 30, 4, 0, '2.00'],
        ['Current', 30, 4, 1, '3.00'],
        ['Frequency', 30, 4, 2, '4.00'],
        ['BreakerStatus', 1, 2, 0, '5.00'],
        ['Power', 30, 4, 3, '6.00'],
        ['', 0, 0, 0, '7.00'],
      ],
    ],
  ])('%s', (_case, values, rows) => {
    expect(pointRows(values).map((r) => [r.name, r.group, r.variation, r.index, r.value])).toEqual(rows);
  });

  it('sorts by Value in numeric order and shows the trend buttons', async () => {
    await connectedWith((p) => [10, 9, 50, 1, 100][p]);
    fireEvent.click(within(table()).getByRole('columnheader', { name: 'Value' }));
    const cells = within(table()).getAllByRole('row').slice(1).map((r) => (r as HTMLTableRowElement).cells[4].textContent);
    expect(cells).toEqual(['1.00', '9.00', '10.00', '50.00', '100.00']);
    expect(within(table()).getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
      'Name',
      'Group',
      'Var',
      'Index',
      'Value▲',
      'Trend',
    ]);
  });
});

describe('the number a write sends', () => {
  it.each([
    ['true', 1],
    ['false', 0],
    ['', 0],
    ['   ', 0],
    [' 3.5 ', 3.5],
    ['-2e3', -2000],
    ['+.5', 0.5],
    ['7.', 7],
    ['0x1F', 31],
    ['0xff', 255],
    ['True', null],
    ['-', null],
    ['abc', null],
    ['1,5', null],
    ['12abc', null],
    ['0x', null],
    ['-0x10', null],
    ['0b101', null],
    ['Infinity', null],
  ])('%j sends %s', (text, number) => {
    expect(writeNumber(text)).toBe(number);
  });

  it.each([
    [1, 'int16', true],
    [10, 'float32', true],
    [12, 'uint16', true],
    [30, 'bool', true],
    [30, 'float64', false],
    [20, 'string', false],
  ] as const)('group %i written as %s goes through write_tag: %s', (group, type, tag) => {
    expect(writesThroughTag({ ...voltage, group }, type)).toBe(tag);
  });
});

describe('the write dialog', () => {
  it('opens on a row click before any read with an empty value, and Write disabled until there is text', () => {
    renderApp(masterBackEnd());
    fireEvent.click(rowOf('Frequency'));
    expect(within(dialog()!).getByRole('heading', { name: 'Write Value' })).toBeInTheDocument();
    expect(within(dialog()!).getByText('Frequency')).toBeInTheDocument();
    expect(valueField()).toHaveValue('');
    expect(valueField()).toHaveAttribute('placeholder', 'Enter value');
    expect(valueField()).toHaveFocus();
    expect(within(typeSelect()).getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Int16',
      'UInt16',
      'Int32',
      'UInt32',
      'Float32',
      'Float64',
      'Bool',
      'String',
    ]);
    expect(typeSelect()).toHaveValue('int16');
    for (const type of ['int16', 'float64', 'string'] as const) {
      chooseType(type);
      expect(writeButton()).toBeDisabled();
    }
    expect(writeButton()).toHaveClass('faint');
    setValue('5');
    expect(writeButton()).toBeEnabled();
    expect(writeButton()).not.toHaveClass('faint');
  });

  it('is reached and opened from the keyboard, and Esc gives the focus back to the row', () => {
    const { fake } = renderApp(masterBackEnd());
    const frequency = rowOf('Frequency');
    expect(frequency).toHaveAttribute('tabindex', '0');
    frequency.focus();
    fireEvent.keyDown(frequency, { key: 'ArrowDown' });
    expect(rowOf('BreakerStatus')).toHaveFocus();
    fireEvent.keyDown(rowOf('BreakerStatus'), { key: 'ArrowUp' });
    expect(frequency).toHaveFocus();
    fireEvent.keyDown(frequency, { key: 'Enter' });
    expect(within(dialog()!).getByText('Frequency')).toBeInTheDocument();
    expect(valueField()).toHaveFocus();
    fireEvent.keyDown(valueField(), { key: 'Escape' });
    expect(dialog()).toBeNull();
    expect(frequency).toHaveFocus();
    // A key meant for the trend button inside the row is the button's.
    fireEvent.keyDown(within(frequency).getByRole('button', { name: 'Add' }), { key: 'Enter' });
    expect(dialog()).toBeNull();
    fireEvent.keyDown(frequency, { key: ' ' });
    expect(dialog()).not.toBeNull();
    expect(fake.countOf('write_tag') + fake.countOf('write_analog')).toBe(0);
  });

  it('keeps Tab inside the open dialog', () => {
    renderApp(masterBackEnd());
    fireEvent.click(rowOf('Voltage'));
    const stops = within(dialog()!).getAllByRole('button').filter((b) => !(b as HTMLButtonElement).disabled);
    const last = stops[stops.length - 1];
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(typeSelect()).toHaveFocus();
    fireEvent.keyDown(typeSelect(), { key: 'Tab', shiftKey: true });
    expect(last).toHaveFocus();
  });

  it('starts with the row value after a read, and closes on Cancel or the backdrop without writing', async () => {
    const { fake } = await connectedWith((p) => [13.82, 0, 0, 0, 0][p]);
    fireEvent.click(rowOf('Voltage'));
    expect(valueField()).toHaveValue('13.82');
    expect(valueField()).toHaveAttribute('placeholder', 'Current: 13.82');
    fireEvent.click(within(dialog()!).getByText('Write Value'));
    expect(dialog()).not.toBeNull();
    click('Cancel');
    expect(dialog()).toBeNull();
    fireEvent.click(rowOf('Voltage'));
    fireEvent.click(screen.getByTestId('write-backdrop'));
    expect(dialog()).toBeNull();
    expect(fake.countOf('write_tag') + fake.countOf('write_analog')).toBe(0);
  });

  it('writes a binary point through write_tag whatever the type, and logs the write and its confirmation', async () => {
    const { fake, messages } = renderApp(masterBackEnd());
    fireEvent.click(rowOf('BreakerStatus'));
    setValue('1');
    click('Write');
    await settle();
    expect(fake.callsOf('write_tag')).toEqual([{ tag: breaker, value: { point: breaker, value: 1 } }]);
    expect(messages()).toEqual(['tx Write 1 (int16) to BreakerStatus', 'rx Write confirmed for BreakerStatus']);
    expect(dialog()).toBeNull();
  });

  it('writes an analog point through write_analog with its index, submitted with Enter', async () => {
    const { fake, messages } = renderApp(masterBackEnd());
    fireEvent.click(rowOf('Power'));
    chooseType('float64');
    setValue('3.5');
    fireEvent.submit(valueField());
    await settle();
    expect(fake.callsOf('write_analog')).toEqual([{ index: power.index, value: 3.5 }]);
    expect(fake.countOf('write_tag')).toBe(0);
    expect(messages()).toEqual(['tx Write 3.5 (float64) to Power', 'rx Write confirmed for Power']);
  });

  it.each([
    ['True', 1],
    ['False', 0],
    [null, 0],
  ])('Bool writes %s as %i through write_tag, also to an analog point', async (choice, number) => {
    const { fake, messages } = renderApp(masterBackEnd());
    fireEvent.click(rowOf('Voltage'));
    chooseType('bool');
    expect(within(dialog()!).queryByRole('textbox')).toBeNull();
    if (choice) {
      click(choice);
      expect(screen.getByRole('button', { name: choice })).toHaveAttribute('aria-pressed', 'true');
    }
    expect(writeButton()).toBeEnabled();
    click('Write');
    await settle();
    expect(fake.callsOf('write_tag')).toEqual([{ tag: voltage, value: { point: voltage, value: number } }]);
    expect(messages()[0]).toBe(`tx Write ${choice?.toLowerCase() ?? ''} (bool) to Voltage`);
  });

  it('sends a value text that is no number as null and logs the refusal', async () => {
    const refusal = 'invalid args `value` for command `write_analog`: invalid type: null, expected f64';
    const { fake, messages } = await connectedWith((p) => (p === 1 ? null : 1), {
      write_analog: ({ value }: { value: number | null }) => {
        if (value === null) throw refusal;
        return null;
      },
    });
    fireEvent.click(rowOf('Current'));
    expect(valueField()).toHaveValue('-');
    click('Write');
    await settle();
    expect(fake.callsOf('write_analog')).toEqual([{ index: 1, value: null }]);
    expect(messages().slice(-2)).toEqual(['tx Write - (int16) to Current', `error Write failed: ${refusal}`]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('makes a failed write_tag the session error, and a later successful one clears it', async () => {
    const { fake, messages } = renderApp(
      masterBackEnd({
        write_tag: () => {
          throw notConnected;
        },
      }),
    );
    fireEvent.click(rowOf('BreakerStatus'));
    setValue('0');
    click('Write');
    await settle();
    expect(messages()).toEqual([
      'tx Write 0 (int16) to BreakerStatus',
      `error Write failed: ${notConnected}`,
      `error ${notConnected}`,
    ]);
    expect(screen.getByRole('alert')).toHaveTextContent(notConnected);

    fake.handlers.write_tag = () => null;
    fireEvent.click(rowOf('BreakerStatus'));
    setValue('1');
    click('Write');
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(messages().at(-1)).toBe('rx Write confirmed for BreakerStatus');
  });

  it('stays open, with Write usable, until the write has completed', async () => {
    const finishers: Array<() => void> = [];
    const { fake } = renderApp(
      masterBackEnd({ write_analog: () => new Promise((resolve) => finishers.push(() => resolve(null))) }),
    );
    fireEvent.click(rowOf('Voltage'));
    setValue('2');
    click('Write');
    await settle();
    expect(dialog()).not.toBeNull();
    click('Write');
    await settle();
    expect(fake.countOf('write_analog')).toBe(2);
    finishers[0]();
    await settle();
    expect(dialog()).toBeNull();
  });

  it('never opens from the trend button, which toggles between Add and Remove', () => {
    renderApp(masterBackEnd());
    const trendButton = () => within(rowOf('Voltage')).getByRole('button');
    expect(trendButton()).toHaveTextContent('Add');
    fireEvent.click(trendButton());
    expect(dialog()).toBeNull();
    expect(trendButton()).toHaveTextContent('Remove');
    expect(screen.getByRole('tab', { name: 'Trend (1)' })).toBeInTheDocument();
    fireEvent.click(trendButton());
    expect(trendButton()).toHaveTextContent('Add');
    expect(screen.getByRole('tab', { name: 'Trend' })).toBeInTheDocument();
  });
});
