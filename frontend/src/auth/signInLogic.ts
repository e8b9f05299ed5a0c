import { playerMessage } from '../bridge/errors';
import type { AuthLoginResult } from '../bridge/types';
import { russianText } from '../i18n/translate';
import type { Text, TextKey } from '../i18n/translate';

export type Factor = 'totp' | 'telegram' | 'recovery';

/** A second factor's texts (keys of the language tables) and the look of its code. */
export interface FactorInfo {
  tab: TextKey;
  label: TextKey;
  placeholder: string;
  hint: TextKey;
}

export const factorInfo: Record<Factor, FactorInfo> = {
  totp: { tab: 'auth.factor.totp.tab', label: 'auth.factor.totp.label', placeholder: '000000', hint: 'auth.factor.totp.hint' },
  telegram: {
    tab: 'auth.factor.telegram.tab',
    label: 'auth.factor.telegram.label',
    placeholder: '000000',
    hint: 'auth.factor.telegram.hint',
  },
  recovery: {
    tab: 'auth.factor.recovery.tab',
    label: 'auth.factor.recovery.label',
    placeholder: 'XXXXX-XXXXX',
    hint: 'auth.factor.recovery.hint',
  },
};

export const RECOVERY_CODE_COUNT = 10;
export const POLL_INTERVAL_MS = 1200;

const isFactor = (f: unknown): f is Factor => f === 'totp' || f === 'telegram' || f === 'recovery';

/** The second factors a sign-in answer offers; the one-time code when it names none we know. */
export function offeredFactors(answer: Pick<AuthLoginResult, 'factors'>): Factor[] {
  const known = (Array.isArray(answer.factors) ? answer.factors : []).filter(isFactor);
  return known.length > 0 ? [...new Set(known)] : ['totp'];
}

/** The text of a failed call as the player sees it, or the fallback when it says nothing useful. */
export function failureText(err: unknown, fallback: string): string {
  const raw = err instanceof Error ? playerMessage(err) : typeof err === 'string' ? err : '';
  const text = raw.trim().replace(/^error:\s*/i, '').trim();
  if (text === '' || text === '[object Object]') return fallback;
  return text;
}

/** Why a second-factor code cannot be sent, or null when it can. */
export function mfaCodeProblem(factor: Factor, code: string, text: Text = russianText): string | null {
  const value = code.trim();
  if (value === '') return text('auth.enterCode');
  if (factor !== 'recovery' && !/^\d{6}$/.test(value)) return text('auth.codeSixDigits');
  return null;
}
