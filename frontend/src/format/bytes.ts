/** Byte counts as the settings dialog shows them: "0 B", "512 B", "1.5 KB", "120 MB". */
export function formatBytesSettings(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (unit < units.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  const scaled = bytes / 1024 ** unit;
  const text = unit === 0 || scaled >= 100 ? String(Math.round(scaled)) : scaled.toFixed(1);
  return `${text} ${units[unit]}`;
}

const ruUnits = ['КБ', 'МБ', 'ГБ', 'ТБ'];

function scaleRu(bytes: number, roundSmall: boolean): string {
  if (typeof bytes !== 'number' || Number.isNaN(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${roundSmall ? Math.round(bytes) : bytes} Б`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < ruUnits.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = value < 10 ? 2 : value < 100 ? 1 : 0;
  return `${value.toFixed(digits)} ${ruUnits[unit]}`;
}

/** Byte counts in the launch overlay: "512 Б", "1.50 КБ", "12.5 МБ", "150 ГБ"; nothing for a non-number. */
export function formatBytesLaunch(bytes: number): string {
  return scaleRu(bytes, false);
}

/** Speed in the launch overlay; omitted for 0 or less. */
export function formatSpeedLaunch(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return '';
  return `${formatBytesLaunch(bytesPerSecond)}/с`;
}

/** Byte counts on the update card: as in the launch overlay, with small counts rounded. */
export function formatBytesUpdate(bytes: number): string {
  return scaleRu(bytes, true);
}
