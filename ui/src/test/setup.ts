import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { setTransport } from '../shared/bridge';

afterEach(() => {
  setTransport(null);
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

// Role queries skip the costly visibility check; our views hide by not rendering.
configure({ defaultHidden: true });
