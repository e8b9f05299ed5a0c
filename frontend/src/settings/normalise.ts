import type { GameLaunchBehavior, Language, LauncherSettings, ThemeId } from '../bridge/types';

export const defaultSettings: LauncherSettings = {
  theme: 'dark',
  language: 'ru',
  developerMode: false,
  gameLaunchBehavior: 'default',
};

export interface ThemeDefinition {
  id: ThemeId;
  labelKey: string;
  className: string;
}

export const themes: ThemeDefinition[] = [
  { id: 'system', labelKey: 'settings.theme.system', className: 'theme-system' },
  { id: 'dark', labelKey: 'settings.theme.dark', className: 'theme-dark' },
  { id: 'light', labelKey: 'settings.theme.light', className: 'theme-light' },
];

const themeIds = new Set<string>(themes.map((t) => t.id));
const behaviours = new Set<string>(['default', 'tray', 'close']);

export function normaliseSettings(value: unknown): LauncherSettings {
  const raw = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const theme = typeof raw.theme === 'string' && themeIds.has(raw.theme) ? (raw.theme as ThemeId) : 'dark';
  const language: Language = raw.language === 'en' ? 'en' : 'ru';
  const gameLaunchBehavior =
    typeof raw.gameLaunchBehavior === 'string' && behaviours.has(raw.gameLaunchBehavior)
      ? (raw.gameLaunchBehavior as GameLaunchBehavior)
      : 'default';
  return { theme, language, developerMode: Boolean(raw.developerMode), gameLaunchBehavior };
}

/** "system" follows the operating system's preference; the others stand for themselves. */
export function resolveTheme(theme: ThemeId, prefersLight: boolean): 'dark' | 'light' {
  if (theme === 'system') return prefersLight ? 'light' : 'dark';
  return theme;
}

/** Puts the shown settings on the document element: theme, language and the solid background. */
export function applySettingsToDocument(root: HTMLElement, settings: LauncherSettings, prefersLight: boolean): void {
  const resolved = resolveTheme(settings.theme, prefersLight);
  root.dataset.theme = resolved;
  root.dataset.themePreference = settings.theme;
  root.dataset.themeBackground = 'solid';
  root.lang = settings.language;
  root.style.colorScheme = resolved;
  for (const t of themes) root.classList.toggle(t.className, t.id === settings.theme);
  root.style.setProperty('--theme-background-image', 'none');
  root.style.setProperty('--theme-background-overlay', 'rgba(0, 0, 0, 0)');
}
