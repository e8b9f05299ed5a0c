import { describe, expect, it } from 'vitest';
import tokensCss from './tokens.css?raw';

// Contrast of the theme tokens as WCAG 2 measures it: 4.5:1 for text, 3:1 for the fills of controls.

type Rgba = [number, number, number, number];

function parseColour(value: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const n = parseInt(hex[1]!, 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const rgba = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(value);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), rgba[4] === undefined ? 1 : Number(rgba[4])];
  throw new Error(`not a colour: ${value}`);
}

/** The tokens of a theme: the dark ones, with the light block's on top for the light theme. */
function themeTokens(theme: 'dark' | 'light'): Record<string, string> {
  const blocks = [...tokensCss.matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, selector, body]) => ({ selector: selector!, body: body! }));
  const read = (body: string) => Object.fromEntries([...body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map(([, k, v]) => [k!, v!.trim()]));
  const dark = read(blocks.find((b) => b.selector.includes(".theme-dark"))!.body);
  if (theme === 'dark') return dark;
  return { ...dark, ...read(blocks.find((b) => b.selector.includes("[data-theme='light']"))!.body) };
}

const over = (top: Rgba, under: Rgba): Rgba => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a)).concat(1) as Rgba;
};

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

const ratio = (a: Rgba, b: Rgba) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
};

const white: Rgba = [255, 255, 255, 1];
const black: Rgba = [0, 0, 0, 1];

describe.each(['dark', 'light'] as const)('%s theme tokens', (theme) => {
  const tokens = themeTokens(theme);
  const colour = (name: string) => {
    expect(tokens, name).toHaveProperty(name);
    return parseColour(tokens[name]!);
  };

  it.each([
    // text, background, minimum
    ['--text', '--bg', 4.5],
    ['--text', '--bg-elevated', 4.5],
    ['--text', '--bg-input', 4.5],
    ['--text-muted', '--bg', 4.5],
    ['--text-muted', '--bg-elevated', 4.5],
    ['--text-muted', '--bg-input', 4.5], // placeholders
    ['--accent', '--bg-elevated', 4.5], // "connection restored", links
    ['--accent-text', '--accent', 4.5], // the primary buttons
    ['--danger', '--bg', 4.5], // error texts
    ['--danger', '--bg-elevated', 4.5],
    ['--warning', '--bg-elevated', 4.5], // the memory warning
    ['--on-danger', '--danger-fill', 4.5], // the danger buttons and Cancel
    // the fills of controls against the surfaces they stand on
    ['--accent', '--bg', 3],
    ['--danger-fill', '--bg-elevated', 3],
  ])('%s on %s reaches %s:1', (fg, bg, minimum) => {
    expect(ratio(colour(fg), colour(bg))).toBeGreaterThanOrEqual(minimum);
  });

  it('keeps the title bar over the sign-in pictures readable over the lightest and darkest picture', () => {
    for (const picture of [white, black]) {
      const ground = over(colour('--scrim'), picture);
      expect(ratio(colour('--scrim-text'), ground)).toBeGreaterThanOrEqual(4.5);
    }
  });
});
