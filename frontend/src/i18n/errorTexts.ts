// Page texts for failures that the launcher reports by kind and code rather than by words.
import { toLauncherError } from '../bridge/errors';
import type { TextKey, TextParams } from './translate';

type Text = (key: TextKey, params?: TextParams) => string;

/** "Too many attempts, try again in N min" for a failure the service rate-limited; null otherwise. */
export function tooManyAttemptsText(err: unknown, text: Text): string | null {
  const e = toLauncherError(err);
  if (e.kind !== 'rate_limited') return null;
  const wait = e.retryAfterMs;
  if (wait === undefined) return text('errors.tooManyAttempts');
  if (wait < 60_000) return text('errors.tooManyAttemptsSeconds', { seconds: Math.max(1, Math.ceil(wait / 1000)) });
  return text('errors.tooManyAttemptsMinutes', { minutes: Math.ceil(wait / 60_000) });
}
