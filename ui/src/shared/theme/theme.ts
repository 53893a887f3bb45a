import { useCallback, useState } from 'react';

/** The user's choice: follow the system, or one of the two colour sets whatever the system prefers. */
export type ThemeChoice = 'system' | 'light' | 'dark';

export const themeChoices: { value: ThemeChoice; label: string }[] = [
  { value: 'system', label: 'System' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

/** The colour set in use: the document's theme attribute, else the system's preference. */
export function effectiveTheme(): 'light' | 'dark' {
  const attribute = document.documentElement.getAttribute('data-theme');
  if (attribute === 'light' || attribute === 'dark') return attribute;
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches
    ? 'light'
    : 'dark';
}

/**
 * The theme switch. "System" leaves the document without a theme attribute, so the style sheet
 * follows the system; the choice lasts until the window closes, like the other view settings.
 */
export function useThemeChoice(): [ThemeChoice, (choice: ThemeChoice) => void] {
  const [choice, setChoice] = useState<ThemeChoice>(() => {
    const attribute = document.documentElement.getAttribute('data-theme');
    return attribute === 'light' || attribute === 'dark' ? attribute : 'system';
  });
  const choose = useCallback((next: ThemeChoice) => {
    if (next === 'system') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', next);
    setChoice(next);
  }, []);
  return [choice, choose];
}
