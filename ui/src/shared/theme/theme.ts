import { useCallback, useState } from 'react';
import { platform } from '../platform';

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

/** Where the choice is kept between runs; "System" keeps nothing. */
export const themeKey = 'dnp3-tavrin-theme';

/** The kept choice; anything but "light" or "dark" (or no storage at all) reads as "System". */
export function storedTheme(): ThemeChoice {
  try {
    const value = platform.storage()?.getItem(themeKey);
    return value === 'light' || value === 'dark' ? value : 'system';
  } catch {
    return 'system';
  }
}

/** "System" leaves the document without a theme attribute, so the style sheet follows the system. */
export function applyTheme(choice: ThemeChoice): void {
  if (choice === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', choice);
}

/** The theme switch; the choice is kept, so the next start (or a reload) opens in it. */
export function useThemeChoice(): [ThemeChoice, (choice: ThemeChoice) => void] {
  const [choice, setChoice] = useState<ThemeChoice>(() => {
    const kept = storedTheme();
    applyTheme(kept);
    return kept;
  });
  const choose = useCallback((next: ThemeChoice) => {
    applyTheme(next);
    try {
      const storage = platform.storage();
      if (next === 'system') storage?.removeItem(themeKey);
      else storage?.setItem(themeKey, next);
    } catch {
      // A full or refused storage costs only the choice's keeping, never the switch.
    }
    setChoice(next);
  }, []);
  return [choice, choose];
}
