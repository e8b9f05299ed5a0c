export interface SelectOption<V extends string = string> {
  value: V;
  label: string;
  description?: string;
  disabled?: boolean;
}

export const OPTION_HEIGHT = 42;
export const LIST_PADDING = 10;
export const LIST_MAX = 280;
export const LIST_MIN = 96;
export const EDGE = 8;
export const GAP = 6;

/**
 * The next enabled option in the given direction, wrapping around; from no option, Down starts at
 * the first enabled option and Up at the last. -1 when every option is disabled.
 */
export function stepOption(options: readonly SelectOption[], from: number, direction: 1 | -1): number {
  const n = options.length;
  if (n === 0) return -1;
  let i = from < 0 ? (direction === 1 ? -1 : n) : from;
  for (let k = 0; k < n; k++) {
    i = (i + direction + n) % n;
    if (!options[i]?.disabled) return i;
  }
  return -1;
}

export function edgeOption(options: readonly SelectOption[], end: 'first' | 'last'): number {
  return stepOption(options, -1, end === 'first' ? 1 : -1);
}

export interface ListPlacement {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  above: boolean;
}

/** Where the floating list goes for a button at `rect` in a window of the given size. */
export function placeList(
  rect: { top: number; bottom: number; left: number; width: number },
  optionCount: number,
  viewport: { width: number; height: number },
): ListPlacement {
  const listHeight = Math.min(optionCount * OPTION_HEIGHT + LIST_PADDING, LIST_MAX);
  const below = viewport.height - rect.bottom - EDGE - GAP;
  const aboveRoom = rect.top - EDGE - GAP;
  const above = below < Math.min(listHeight, 150) && aboveRoom > below;
  const room = above ? aboveRoom : below;
  const maxHeight = Math.max(LIST_MIN, Math.min(LIST_MAX, room));
  const height = Math.min(listHeight, maxHeight);
  const width = Math.min(rect.width, viewport.width - 2 * EDGE);
  const left = Math.min(Math.max(rect.left, EDGE), viewport.width - EDGE - width);
  const top = above ? rect.top - GAP - height : rect.bottom + GAP;
  return { top, left, width, maxHeight, above };
}

export type Side = 'top' | 'bottom' | 'left' | 'right';

/** Tooltip position: 9 px from the marker on the chosen side, centred on the other axis, kept 8 px inside. */
export function placeTooltip(
  marker: { top: number; left: number; width: number; height: number },
  popup: { width: number; height: number },
  side: Side,
  viewport: { width: number; height: number },
): { top: number; left: number } {
  const offset = 9;
  let top: number;
  let left: number;
  if (side === 'top' || side === 'bottom') {
    left = marker.left + marker.width / 2 - popup.width / 2;
    top = side === 'top' ? marker.top - offset - popup.height : marker.top + marker.height + offset;
  } else {
    top = marker.top + marker.height / 2 - popup.height / 2;
    left = side === 'left' ? marker.left - offset - popup.width : marker.left + marker.width + offset;
  }
  left = Math.min(Math.max(left, EDGE), Math.max(EDGE, viewport.width - EDGE - popup.width));
  top = Math.min(Math.max(top, EDGE), Math.max(EDGE, viewport.height - EDGE - popup.height));
  return { top, left };
}
