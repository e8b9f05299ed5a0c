import { describe, expect, it } from 'vitest';
import { LauncherError } from '../bridge/errors';
import { codeText, tooManyAttemptsText } from './errorTexts';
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

describe('codeText', () => {
  const ru = (key: string, params?: Record<string, string | number>) => translate('ru', key, params);
  const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params);
  // the services answer in English for their logs: the player reads the page's own words
  it.each([
    ['refused credentials', { message: 'Invalid login or password', kind: 'permission', code: 'auth.invalid_credentials' },
      'Неверный логин или пароль', 'Wrong login or password'],
    ['a wrong second-factor code', new LauncherError('Invalid MFA code', 'permission', 'auth.mfa_invalid_code'),
      'Неверный или просроченный код', 'Wrong or expired code'],
    ['a banned account', new LauncherError('Account is banned', 'permission', 'account.banned'),
      'Аккаунт заблокирован.', 'This account is banned.'],
    ['a rate limit wins over the code', new LauncherError('x', 'rate_limited', 'auth.invalid_credentials', 60_000),
      'Слишком много попыток. Попробуйте через 1 мин.', 'Too many attempts. Try again in 1 min.'],
    ['an unknown code on the network', new LauncherError('dial: reset', 'temporary_network', 'http.0'),
      'Нет связи с сервисами Tavrolin. Проверьте подключение и попробуйте ещё раз.',
      'Cannot reach the Tavrolin services. Check the connection and try again.'],
    ['a service that does not answer', new LauncherError('GET /me: 503', 'unavailable', 'http.503'),
      'Сервисы Tavrolin временно недоступны. Попробуйте ещё раз.', 'The Tavrolin services are temporarily unavailable. Please try again.'],
  ])('%s', (_name, err, inRussian, inEnglish) => {
    expect(codeText(err, ru)).toBe(inRussian);
    expect(codeText(err, en)).toBe(inEnglish);
  });

  it.each([
    ['an unknown code of another kind', new LauncherError('Something odd', 'protocol', 'auth.something_new')],
    ['a failed secure connection, whose sentence names the host', new LauncherError('the connection to x is not trusted', 'unavailable', 'tls_untrusted')],
    ['a plain error', new Error('boom')],
    ['a code named like an object member', { message: 'x', kind: 'other', code: 'constructor' }],
  ])('has no words for %s', (_name, err) => {
    expect(codeText(err, ru)).toBeNull();
  });
});
