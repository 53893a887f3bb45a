import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { platform } from '../platform';
import { DataTable, sortRows, type Column } from './DataTable';

const columns: Column[] = [
  { key: 'index', label: 'Index', width: 60 },
  { key: 'name', label: 'Name' },
];
const rows = [
  { index: 10, name: 'b' },
  { index: 9, name: 'a' },
  { index: 100, name: undefined },
];

const column = (position: number) =>
  within(screen.getByRole('table'))
    .getAllByRole('row')
    .slice(1)
    .map((r) => within(r).getAllByRole('cell')[position].textContent);

describe('DataTable', () => {
  it('sorts from the keyboard too: headings are tab stops that Enter or Space sorts', () => {
    render(<DataTable columns={columns} rows={rows} />);
    const index = screen.getByRole('columnheader', { name: 'Index' });
    expect(index).toHaveAttribute('tabindex', '0');
    fireEvent.keyDown(index, { key: 'Enter' });
    expect(column(0)).toEqual(['9', '10', '100']);
    fireEvent.keyDown(index, { key: ' ' });
    expect(column(0)).toEqual(['100', '10', '9']);
  });

  it('makes rows tab stops only when they have an action', () => {
    const { rerender } = render(<DataTable columns={columns} rows={rows} />);
    expect(screen.getAllByRole('row')[1]).not.toHaveAttribute('tabindex');
    const open = vi.fn();
    rerender(<DataTable columns={columns} rows={rows} onRowClick={open} />);
    fireEvent.keyDown(screen.getAllByRole('row')[2], { key: 'Enter' });
    expect(open).toHaveBeenCalledWith(rows[1]);
  });

  it('sorts numerically, toggles direction on the same heading and marks the sorted column', () => {
    render(<DataTable columns={columns} rows={rows} />);
    const index = screen.getByRole('columnheader', { name: 'Index' });
    fireEvent.click(index);
    expect(column(0)).toEqual(['9', '10', '100']);
    expect(index).toHaveTextContent('Index▲');
    fireEvent.click(index);
    expect(column(0)).toEqual(['100', '10', '9']);
    expect(index).toHaveTextContent('Index▼');
    const name = screen.getByRole('columnheader', { name: 'Name' });
    fireEvent.click(name);
    expect(column(1)).toEqual(['', 'a', 'b']);
    expect(index).toHaveTextContent(/^Index$/);
  });

  it.each([
    [true, ['', '-2', '1.25', '1.5', '9', '10', 'NaN', 'Offline', 'Online', 'Online']],
    [false, ['Online', 'Online', 'Offline', 'NaN', '10', '9', '1.5', '1.25', '-2', '']],
  ])('sorts a mixed column empty first, numbers by value, then texts (ascending %s)', (ascending, expected) => {
    const mixed = ['Online', '10', '', 'NaN', '1.5', '9', 'Offline', '-2', 'Online', '1.25'].map((value, index) => ({ index, value }));
    const sorted = sortRows(mixed, { key: 'value', ascending });
    expect(sorted.map((row) => row.value)).toEqual(expected);
    // Equal cells keep their order either way.
    const online = sorted.filter((row) => row.value === 'Online').map((row) => row.index);
    expect(online).toEqual([0, 8]);
  });

  it('hands the clicked row and sorted positions to its callbacks', () => {
    const onRowClick = vi.fn();
    const renderCell = vi.fn((key: string, row: Record<string, unknown>, position: number) => `${position}:${String(row[key])}`);
    render(<DataTable columns={columns} rows={rows} onRowClick={onRowClick} renderCell={renderCell} />);
    fireEvent.click(screen.getByRole('columnheader', { name: 'Index' }));
    expect(column(0)).toEqual(['0:9', '1:10', '2:100']);
    fireEvent.click(screen.getAllByRole('row')[1]);
    expect(onRowClick).toHaveBeenCalledWith(rows[1]);
  });

  it('copies a cell value on double-click, a missing value as empty text', () => {
    const copy = vi.spyOn(platform, 'writeClipboard').mockResolvedValue(undefined);
    render(<DataTable columns={columns} rows={rows} />);
    const cells = screen.getAllByRole('cell');
    expect(cells[0]).toHaveAttribute('title', 'Double-click to copy');
    fireEvent.doubleClick(cells[0]);
    fireEvent.doubleClick(cells[5]);
    expect(copy.mock.calls).toEqual([['10'], ['']]);
  });

  it.each([
    [undefined, 'No data'],
    ['Nothing yet', 'Nothing yet'],
  ])('with no rows shows one cell spanning the columns: %s', (message, text) => {
    render(<DataTable columns={columns} rows={[]} emptyMessage={message} />);
    const cell = screen.getByRole('cell');
    expect(cell).toHaveTextContent(text);
    expect(cell).toHaveAttribute('colspan', '2');
  });
});
