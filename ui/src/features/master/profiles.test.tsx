import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { masterBackEnd, renderApp, settle } from '../../test/renderApp';
import { connProfilesKey, initialForm, isModified, type ConnectionProfile } from './profiles';

beforeEach(() => {
  window.innerWidth = 1280;
});

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const edit = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const profileSelect = () => screen.getByRole('combobox', { name: 'Connection profile' }) as HTMLSelectElement;
const choose = (name: string) => fireEvent.change(profileSelect(), { target: { value: name } });
const options = () => within(profileSelect()).getAllByRole('option').map((o) => o.textContent);
const badge = () => screen.queryByLabelText('Profile state')?.textContent ?? null;
const stored = () => JSON.parse(localStorage.getItem(connProfilesKey) ?? 'null');
const saveNew = (name: string) => {
  fireEvent.change(screen.getByLabelText('New profile name'), { target: { value: name } });
  click('Save Profile');
};

const lab: ConnectionProfile = {
  name: 'Lab',
  host: '10.0.0.5',
  port: 20000,
  masterAddress: 1,
  outstationAddress: 10,
  pollInterval: 1000,
  profile: 'tavrin',
};
const site: ConnectionProfile = {
  name: 'Site B',
  host: '10.1.0.9',
  port: 20001,
  masterAddress: 2,
  outstationAddress: 11,
  pollInterval: 250,
  profile: 'ieee1815',
};
// As earlier versions stored it: without the poll interval and the protocol.
const { pollInterval: _interval, profile: _profile, ...older } = { ...site, name: 'Older' };

describe('the Modified rule', () => {
  const form = { ...initialForm, host: '10.0.0.5' };
  it.each([
    ['no profile selected', null, form, false],
    ['the selected profile no longer exists', 'Gone', form, false],
    ['the same values', 'Lab', form, false],
    ['the poll interval differs', 'Lab', { ...form, pollInterval: 250 }, true],
    ['the protocol differs', 'Lab', { ...form, profile: 'ieee1815' as const }, true],
    ['a profile stored without interval and protocol, any interval', 'Older', { ...form, ...older, pollInterval: 5 }, false],
    ['the host differs', 'Lab', { ...form, host: '10.0.0.6' }, true],
    ['the port differs', 'Lab', { ...form, port: 20002 }, true],
    ['the master address differs', 'Lab', { ...form, masterAddress: 0 }, true],
    ['the outstation address differs', 'Lab', { ...form, outstationAddress: 0 }, true],
  ])('%s: %s', (_case, selected, current, modified) => {
    expect(isModified([lab, older], selected, current)).toBe(modified);
  });
});

describe('connection profiles', () => {
  it('saves every field of the form under a new name, and shows Modified until the values match again', () => {
    renderApp();
    expect(options()).toEqual(['-- NEW --']);
    expect(screen.getByRole('button', { name: 'Save Profile' })).toBeDisabled();
    edit('IP Address', '10.0.0.5');
    edit('Poll Interval (ms)', '500');
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'ieee1815' } });
    saveNew('  Lab  ');

    expect(stored()).toEqual([{ ...lab, pollInterval: 500, profile: 'ieee1815' }]);
    expect(options()).toEqual(['-- NEW --', 'Lab']);
    expect(profileSelect().value).toBe('Lab');
    expect(badge()).toBe('LabSaved');
    expect(screen.getByRole('button', { name: 'Save as New' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Delete' })).toBeInTheDocument();

    edit('Port', '20002');
    expect(badge()).toBe('LabModified');
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    edit('Port', '20000');
    expect(badge()).toBe('LabSaved');
    edit('Poll Interval (ms)', '100');
    expect(badge()).toBe('LabModified');
    edit('Poll Interval (ms)', '500');
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'tavrin' } });
    expect(badge()).toBe('LabModified');
  });

  it('Save keeps the name and moves the profile to the end; Revert restores every value', () => {
    localStorage.setItem(connProfilesKey, JSON.stringify([lab, site]));
    renderApp();
    choose('Lab');
    expect(field('IP Address').value).toBe('10.0.0.5');
    edit('Port', '20005');
    click('Save');
    expect(stored()).toEqual([site, { ...lab, port: 20005 }]);
    expect(options()).toEqual(['-- NEW --', 'Site B', 'Lab']);
    expect(badge()).toBe('LabSaved');

    choose('Site B');
    expect([field('IP Address').value, field('Port').value, field('Master Address').value]).toEqual(['10.1.0.9', '20001', '2']);
    expect(field('Poll Interval (ms)').value).toBe('250');
    expect(screen.getByRole('combobox', { name: 'Protocol' })).toHaveValue('ieee1815');
    edit('Poll Interval (ms)', '750');
    edit('IP Address', '10.9.9.9');
    edit('Outstation Address', '');
    expect(badge()).toBe('Site BModified');
    click('Revert');
    expect(badge()).toBe('Site BSaved');
    expect(field('IP Address').value).toBe('10.1.0.9');
    expect(field('Outstation Address').value).toBe('11');
    expect(field('Poll Interval (ms)').value).toBe('250');
  });

  it('loads a profile stored without interval and protocol with the form\'s own, unmodified', () => {
    localStorage.setItem(connProfilesKey, JSON.stringify([older]));
    renderApp();
    edit('Poll Interval (ms)', '300');
    choose('Older');
    expect(field('Poll Interval (ms)').value).toBe('300');
    expect(screen.getByRole('combobox', { name: 'Protocol' })).toHaveValue('tavrin');
    expect(badge()).toBe('OlderSaved');
  });

  it('Save as New and -- NEW -- drop the selection and keep the form; Delete asks, removes the stored profile and can be undone', () => {
    localStorage.setItem(connProfilesKey, JSON.stringify([lab, site]));
    renderApp();
    choose('Site B');
    click('Save as New');
    expect(profileSelect().value).toBe('');
    expect(badge()).toBeNull();
    expect(field('IP Address').value).toBe('10.1.0.9');
    saveNew('Site C');
    expect(stored().map((p: ConnectionProfile) => p.name)).toEqual(['Lab', 'Site B', 'Site C']);

    choose('');
    expect(badge()).toBeNull();
    expect(field('Port').value).toBe('20001');

    choose('Lab');
    click('Delete');
    const confirm = screen.getByRole('alertdialog', { name: 'Delete profile "Lab"?' });
    // Cancel changes nothing.
    fireEvent.click(within(confirm).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(options()).toEqual(['-- NEW --', 'Lab', 'Site B', 'Site C']);

    click('Delete');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(stored().map((p: ConnectionProfile) => p.name)).toEqual(['Site B', 'Site C']);
    expect(options()).toEqual(['-- NEW --', 'Site B', 'Site C']);
    expect(profileSelect().value).toBe('');
    expect(field('IP Address').value).toBe('10.0.0.5');
    expect(screen.getByText('Profile "Lab" deleted.')).toBeInTheDocument();

    // Restore puts it back in its place, selected.
    edit('Port', '1');
    click('Restore');
    expect(stored()).toEqual([lab, site, expect.objectContaining({ name: 'Site C' })]);
    expect(profileSelect().value).toBe('Lab');
    expect(badge()).toBe('LabSaved');
    expect(screen.queryByRole('button', { name: 'Restore' })).toBeNull();
  });

  it('offers a deleted profile back only until the profiles change again', () => {
    localStorage.setItem(connProfilesKey, JSON.stringify([lab, site]));
    renderApp();
    choose('Lab');
    click('Delete');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(screen.getByRole('button', { name: 'Restore' })).toBeInTheDocument();
    saveNew('Other');
    expect(screen.queryByRole('button', { name: 'Restore' })).toBeNull();
    expect(stored().map((p: ConnectionProfile) => p.name)).toEqual(['Site B', 'Other']);
  });

  it('connects with a loaded profile', async () => {
    localStorage.setItem(connProfilesKey, JSON.stringify([site]));
    const { fake } = renderApp(masterBackEnd());
    choose('Site B');
    click('Connect');
    await settle();
    expect(fake.callsOf('connect')[0].config).toEqual({
      id: '10.1.0.9',
      host: '10.1.0.9',
      port: 20001,
      master_address: 2,
      outstation_address: 11,
      profile: 'ieee1815',
    });
    expect(screen.getByText('Polling 5 points every 250ms', { exact: false })).toBeDefined();
  });

  it.each([
    ['text that is not JSON', '{"name": '],
    ['a value that is not a list', '{"name": "Lab"}'],
  ])('starts with no profiles from %s, and the first save stores a valid list', (_case, text) => {
    localStorage.setItem(connProfilesKey, text);
    renderApp();
    expect(options()).toEqual(['-- NEW --']);
    saveNew('First');
    expect(stored()).toEqual([
      { name: 'First', host: '192.168.1.100', port: 20000, masterAddress: 1, outstationAddress: 10, pollInterval: 1000, profile: 'tavrin' },
    ]);
  });

  it('reads the stored list when the interface starts again', () => {
    const first = renderApp();
    saveNew('Kept');
    first.unmount();
    renderApp();
    expect(options()).toEqual(['-- NEW --', 'Kept']);
    expect(badge()).toBeNull();
  });
});
