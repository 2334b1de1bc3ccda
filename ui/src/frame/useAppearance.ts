// Resolves the theme preference into the palette shown: a chosen theme, or the system's
// appearance (followed as it changes) when the preference is "system".
import { useEffect } from 'react';
import type { Theme } from '../screens/settings/preferences';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function useAppearance(root: HTMLElement, theme: Theme): void {
  useEffect(() => {
    const system = window.matchMedia(DARK_QUERY);
    const apply = () => {
      const dark = theme === 'dark' || (theme === 'system' && system.matches);
      root.setAttribute('data-appearance', dark ? 'dark' : 'light');
    };
    apply();
    if (theme !== 'system') return undefined;
    system.addEventListener('change', apply);
    return () => system.removeEventListener('change', apply);
  }, [root, theme]);
}
