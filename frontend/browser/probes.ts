// Questions the walks ask inside the page. Each function stands alone (no outer names), so that
// it can be handed to a browser as it is: to Playwright's evaluate in the Chromium walks, and as a
// bundled script (window.__tavrolinProbes) to the launcher's own WebKit window in the real-window walks.

/** The enabled controls (and the recovery codes, which the player copies off the screen) that a
 * shown toast stands over, by name; none is the aim. */
export function controlsUnderToasts(): string[] {
  const toasts = [...document.querySelectorAll('.toast.visible')].map((t) => t.getBoundingClientRect());
  const controls = [
    ...document.querySelectorAll<HTMLElement>('button:not(:disabled), a[href], input:not(:disabled), [role="button"], [role="tab"], .recovery-codes'),
  ].filter((el) => !el.closest('.toast-container') && el.getClientRects().length > 0);
  return controls
    .filter((el) => {
      const r = el.getBoundingClientRect();
      return toasts.some((t) => r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom);
    })
    .map((el) => (el.getAttribute('aria-label') || el.textContent || el.className).trim());
}

/** The class names of the live regions inside (and on) the elements matching `selector`. */
export function liveRegionsIn(selector: string): string[] {
  const found = new Set<Element>();
  for (const root of document.querySelectorAll(selector)) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      const role = el.getAttribute('role');
      if (el.hasAttribute('aria-live') || role === 'status' || role === 'alert' || role === 'log') found.add(el);
    }
  }
  return [...found].map((el) => el.className);
}

/** The text of the elements an element names in `attribute` (aria-labelledby, aria-describedby). */
export function referencedText(el: Element, attribute: string): string {
  return (el.getAttribute(attribute) ?? '')
    .split(/\s+/)
    .filter(Boolean)
    .map((id) => document.getElementById(id)?.textContent?.trim() ?? '')
    .join(' ');
}
