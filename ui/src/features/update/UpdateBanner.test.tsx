import { readFileSync } from 'node:fs';
import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { UpdateOffer, UpdateProgress } from '../../shared/bridge';
import type { FakeHandlers } from '../../shared/bridge/fake';
import { renderApp, settle } from '../../test/renderApp';
import { applyProgress, downloading } from './progress';

beforeEach(() => {
  window.innerWidth = 1280;
});

const offer: UpdateOffer = { version: '1.3.0', notes: 'Faster polls', pub_date: '2025-03-01T12:00:00Z' };

/** A promise the test settles by hand. */
function deferred() {
  let resolve!: (value: null) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<null>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function renderWithOffer(handlers: FakeHandlers = {}) {
  const install = deferred();
  const app = renderApp({
    update_check: () => offer,
    update_install: () => install.promise,
    app_restart: () => null,
    ...handlers,
  });
  await settle();
  const emit = (event: UpdateProgress) => act(() => app.fake.emit('update-progress', event));
  return { ...app, install, emit };
}

const banner = () => screen.queryByRole('status', { name: 'Update available' });
const updateButton = () => screen.getByRole('button', { name: /^(Update|Downloading|Installing|Restarting)/ });

describe('update check', () => {
  it('offers a newer version under the header, without its notes', async () => {
    const { fake, container } = await renderWithOffer();
    expect(banner()).toHaveTextContent('Update available: v1.3.0');
    expect(banner()).toHaveAttribute('aria-live', 'polite');
    expect(updateButton()).toHaveTextContent(/^Update$/);
    expect(updateButton()).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Later' })).toBeInTheDocument();
    expect(screen.queryByText(/Faster polls/)).toBeNull();
    expect(container.querySelector('.app-header + .update-banner')).not.toBeNull();
    expect(fake.countOf('update_check')).toBe(1);
  });

  it.each<[string, FakeHandlers['update_check']]>([
    ['no update', () => null],
    [
      'a failed check',
      () => {
        throw 'no network';
      },
    ],
  ])('shows nothing after %s, and logs nothing', async (_, check) => {
    const { messages } = renderApp({ update_check: check });
    await settle();
    expect(banner()).toBeNull();
    expect(messages()).toEqual([]);
  });

  it('"Later" hides the banner', async () => {
    await renderWithOffer();
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(banner()).toBeNull();
  });
});

describe('update install', () => {
  it('counts a known total in percent, then installs and restarts', async () => {
    const { fake, install, emit } = await renderWithOffer();
    fireEvent.click(updateButton());
    expect(updateButton()).toHaveTextContent('Downloading...');
    expect(updateButton()).toBeDisabled();
    expect(fake.countOf('update_install')).toBe(1);

    emit({ event: 'Started', content_length: 200 });
    expect(updateButton()).toHaveTextContent(/^Downloading\.\.\.$/);
    emit({ event: 'Progress', chunk_length: 50 });
    expect(updateButton()).toHaveTextContent('Downloading... 25%');
    emit({ event: 'Progress', chunk_length: 101 });
    expect(updateButton()).toHaveTextContent('Downloading... 76%');
    emit({ event: 'Progress', chunk_length: 49 });
    expect(updateButton()).toHaveTextContent('Downloading... 100%');
    emit({ event: 'Finished' });
    expect(updateButton()).toHaveTextContent('Installing...');
    expect(fake.countOf('app_restart')).toBe(0);

    await act(async () => install.resolve(null));
    expect(updateButton()).toHaveTextContent('Restarting...');
    expect(updateButton()).toBeDisabled();
    expect(fake.countOf('app_restart')).toBe(1);
  });

  it('shows no percentage when the total is unknown', async () => {
    const { emit } = await renderWithOffer();
    fireEvent.click(updateButton());
    emit({ event: 'Started', content_length: null });
    emit({ event: 'Progress', chunk_length: 4096 });
    emit({ event: 'Progress', chunk_length: 4096 });
    expect(updateButton()).toHaveTextContent(/^Downloading\.\.\.$/);
    emit({ event: 'Finished' });
    expect(updateButton()).toHaveTextContent('Installing...');
  });

  it('a failed install keeps its last text, disabled, and "Later" still hides it', async () => {
    const { fake, install, emit, messages } = await renderWithOffer();
    fireEvent.click(updateButton());
    emit({ event: 'Started', content_length: 1000 });
    emit({ event: 'Progress', chunk_length: 333 });
    await act(async () => install.reject('Update signature check failed: signed by another key'));

    expect(updateButton()).toHaveTextContent('Downloading... 33%');
    expect(updateButton()).toBeDisabled();
    fireEvent.click(updateButton());
    expect(fake.countOf('update_install')).toBe(1);
    expect(fake.countOf('app_restart')).toBe(0);
    expect(fake.listenerCount('update-progress')).toBe(0);
    expect(messages()).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(banner()).toBeNull();
  });
});

describe('progress rule', () => {
  it('rounds received over total to whole percent, and ignores chunks without a total', () => {
    let state = applyProgress(downloading, { event: 'Started', content_length: 3 });
    state = applyProgress(state, { event: 'Progress', chunk_length: 1 });
    expect(state.text).toBe('Downloading... 33%');
    state = applyProgress(state, { event: 'Progress', chunk_length: 1 });
    expect(state.text).toBe('Downloading... 67%');
    expect(applyProgress(downloading, { event: 'Started', content_length: 0 }).total).toBe(0);
    expect(applyProgress(downloading, { event: 'Progress', chunk_length: 10 }).text).toBe('Downloading...');
  });
});

describe('banner style', () => {
  const css = readFileSync('src/features/update/update.css', 'utf8');
  const rule = (selector: string) => {
    const start = css.indexOf(`${selector} {`);
    return css.slice(start, css.indexOf('}', start));
  };

  it('keeps its own dark band, small text and a dimmed disabled button', () => {
    expect(rule('.update-banner')).toMatch(/padding: 8px 12px;/);
    expect(rule('.update-banner')).toMatch(/background: #1a1a2e;/);
    expect(rule('.update-banner')).toMatch(/border-bottom: 1px solid var\(--border\);/);
    expect(rule('.update-banner')).toMatch(/font-size: 12px;/);
    expect(rule('.update-banner-install')).toMatch(/background: var\(--accent\);[\s\S]*border-radius: 4px;/);
    expect(rule('.update-banner-install:disabled')).toMatch(/opacity: 0.6;/);
    expect(rule('.update-banner-later')).toMatch(/color: var\(--text-muted\);/);
  });
});
