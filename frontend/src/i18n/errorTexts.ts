// Page texts for failures that the launcher reports by kind and code rather than by words.
import { toLauncherError } from '../bridge/errors';
import type { Text, TextKey } from './translate';

/** "Too many attempts, try again in N min" for a failure the service rate-limited; null otherwise. */
export function tooManyAttemptsText(err: unknown, text: Text): string | null {
  const e = toLauncherError(err);
  if (e.kind !== 'rate_limited') return null;
  const wait = e.retryAfterMs;
  if (wait === undefined) return text('errors.tooManyAttempts');
  if (wait < 60_000) return text('errors.tooManyAttemptsSeconds', { seconds: Math.max(1, Math.ceil(wait / 1000)) });
  return text('errors.tooManyAttemptsMinutes', { minutes: Math.ceil(wait / 60_000) });
}

/**
 * The page's own words for the error codes it knows: the services' codes (from their answers'
 * envelopes) and the launcher's. A service's message is English and meant for its log, so a known
 * code never shows it.
 */
const codeTexts: Readonly<Record<string, TextKey>> = {
  'auth.invalid_credentials': 'auth.invalidCredentials',
  'auth.mfa_invalid_code': 'auth.invalidCode',
  'auth.mfa_ticket_invalid': 'errors.code.mfaTicketInvalid',
  'auth.mfa_factor_unavailable': 'errors.code.mfaFactorUnavailable',
  'auth.invalid_token': 'errors.code.sessionOver',
  'auth.refresh_token_invalid': 'errors.code.sessionOver',
  session_revoked: 'errors.code.sessionOver',
  no_stored_session: 'errors.code.sessionOver',
  'account.banned': 'errors.code.accountBanned',
  'minecraft.server_not_found': 'errors.code.serverNotFound',
  'minecraft.server_archived': 'errors.code.serverArchived',
  client_running: 'launch.alreadyRunning',
  launcher_incompatible: 'errors.code.launcherIncompatible',
  signin_denied: 'auth.browserDenied',
  signin_failed: 'errors.code.signinFailed',
  keyring_locked: 'auth.keyringRefused',
  keyring_timeout: 'auth.keyringRefused',
};

/**
 * The page's words for a failure by its code, then by its kind (a rate limit with its wait, the
 * network, a service that does not answer); null when neither says anything the page can word.
 */
export function codeText(err: unknown, text: Text): string | null {
  const limited = tooManyAttemptsText(err, text);
  if (limited) return limited;
  const e = toLauncherError(err);
  const key = e.code !== undefined && Object.hasOwn(codeTexts, e.code) ? codeTexts[e.code] : undefined;
  if (key) return text(key);
  if (e.code?.startsWith('tls_')) return null; // the launcher's own sentence names the host
  if (e.kind === 'temporary_network' || e.kind === 'timeout') return text('errors.kind.network');
  if (e.kind === 'unavailable') return text('errors.kind.unavailable');
  return null;
}
