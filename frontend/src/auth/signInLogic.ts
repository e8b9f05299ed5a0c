import { playerMessage } from '../bridge/errors';
import type { AuthLoginResult } from '../bridge/types';

export type Factor = 'totp' | 'telegram' | 'recovery';

export interface FactorInfo {
  tab: string;
  label: string;
  placeholder: string;
  hint: string;
}

export const factorInfo: Record<Factor, FactorInfo> = {
  totp: {
    tab: 'Одноразовый код',
    label: 'Код TOTP',
    placeholder: '000000',
    hint: 'Введите текущий код из приложения-аутентификатора.',
  },
  telegram: {
    tab: 'Telegram',
    label: 'Код из Telegram',
    placeholder: '000000',
    hint: 'Код уже отправлен привязанным ботом Tavrolin.',
  },
  recovery: {
    tab: 'Резервный код',
    label: 'Резервный код',
    placeholder: 'XXXXX-XXXXX',
    hint: 'Используйте один из сохранённых резервных кодов.',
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
export function mfaCodeProblem(factor: Factor, code: string): string | null {
  const value = code.trim();
  if (value === '') return 'Введите код подтверждения';
  if (factor !== 'recovery' && !/^\d{6}$/.test(value)) return 'Код должен состоять из шести цифр';
  return null;
}
