import { describe, expect, it } from 'vitest';
import { LauncherError } from '../bridge/errors';
import { tooManyAttemptsText } from './errorTexts';
import { translate } from './translate';

describe('tooManyAttemptsText', () => {
  const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params);
  it.each([
    ['a wait in minutes, rounded up', new LauncherError('x', 'rate_limited', 'auth.too_many', 90_000), 'Too many attempts. Try again in 2 min.'],
    ['a wait under a minute', new LauncherError('x', 'rate_limited', undefined, 1_200), 'Too many attempts. Try again in 2 s.'],
    ['no wait named', new LauncherError('x', 'rate_limited'), 'Too many attempts. Please try again later.'],
    ['the same from a plain failure object', { message: 'x', kind: 'rate_limited', retryAfterMs: 600_000 }, 'Too many attempts. Try again in 10 min.'],
    ['another kind', new LauncherError('x', 'unavailable', 'http.503', 5_000), null],
  ])('%s', (_name, err, expected) => {
    expect(tooManyAttemptsText(err, en)).toBe(expected);
  });

  it('speaks Russian too', () => {
    const ru = (key: string, params?: Record<string, string | number>) => translate('ru', key, params);
    expect(tooManyAttemptsText(new LauncherError('x', 'rate_limited', undefined, 120_000), ru)).toBe(
      'Слишком много попыток. Попробуйте через 2 мин.',
    );
  });
});
