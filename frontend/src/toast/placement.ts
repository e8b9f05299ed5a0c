/** Where the toasts stand: at a side of the window, clear of every control. */

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type ToastSide = 'right' | 'left' | 'centre';

export interface ToastPlace {
  side: ToastSide;
  /** The stack's top edge, from the window's top. */
  top: number;
}

/** In order of preference; on each side, as low as it goes. */
export const toastSides: readonly ToastSide[] = ['right', 'left', 'centre'];

/** The space kept free at the window's edges: the title bar at the top. */
export const TOAST_EDGE = { top: 42, side: 14, bottom: 14 };
const STEP = 8;

export function toastRect(place: ToastPlace, view: { width: number; height: number }, stack: { width: number; height: number }): Rect {
  const left =
    place.side === 'right' ? view.width - TOAST_EDGE.side - stack.width : place.side === 'left' ? TOAST_EDGE.side : (view.width - stack.width) / 2;
  return { left, top: place.top, right: left + stack.width, bottom: place.top + stack.height };
}

const overlap = (a: Rect, b: Rect) =>
  Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

/**
 * The lowest place on the first side where the stack covers none of the controls (the bottom right
 * corner when nothing is in the way); when it covers one everywhere, the place covering the least.
 */
export function chooseToastPlace(view: { width: number; height: number }, stack: { width: number; height: number }, controls: readonly Rect[]): ToastPlace {
  const lowest = Math.max(TOAST_EDGE.top, view.height - TOAST_EDGE.bottom - stack.height);
  let best: ToastPlace = { side: 'right', top: lowest };
  let bestCovered = Infinity;
  for (const side of toastSides) {
    for (let top = lowest; top >= TOAST_EDGE.top; top = top === TOAST_EDGE.top ? -1 : Math.max(TOAST_EDGE.top, top - STEP)) {
      const r = toastRect({ side, top }, view, stack);
      const covered = controls.reduce((sum, c) => sum + overlap(r, c), 0);
      if (covered === 0) return { side, top };
      if (covered < bestCovered) {
        best = { side, top };
        bestCovered = covered;
      }
    }
  }
  return best;
}
