/** How far and how long a meta line that overflows its box scrolls; null when it fits. */
export function marqueeFor(contentWidth: number, boxWidth: number): { distance: number; seconds: number } | null {
  const distance = contentWidth - boxWidth;
  if (!(distance > 1)) return null;
  return { distance, seconds: Math.max(4.8, Math.min(9, 4.2 + distance / 24)) };
}
