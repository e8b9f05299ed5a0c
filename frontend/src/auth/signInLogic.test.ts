import { describe, expect, it } from 'vitest';
import { failureText, mfaCodeProblem, offeredFactors } from './signInLogic';

describe('failureText', () => {
  it.each([
    [new Error('  Error: invalid credentials '), 'invalid credentials'],
    [new Error('ERROR:   too many attempts'), 'too many attempts'],
    [new Error(''), 'fallback'],
    [new Error('[object Object]'), 'fallback'],
    ['Error:', 'fallback'],
    [{ code: 1 }, 'fallback'],
  ])('%s', (err, text) => expect(failureText(err, 'fallback')).toBe(text));
});

describe('mfaCodeProblem', () => {
  it.each([
    ['totp', '', 'Введите код подтверждения'],
    ['totp', '12345', 'Код должен состоять из шести цифр'],
    ['totp', 'ab12cd', 'Код должен состоять из шести цифр'],
    ['telegram', '1234567', 'Код должен состоять из шести цифр'],
    ['totp', ' 123456 ', null],
    ['recovery', 'ab12cd', null],
    ['recovery', '   ', 'Введите код подтверждения'],
  ] as const)('%s %j', (factor, code, problem) => expect(mfaCodeProblem(factor, code)).toBe(problem));
});

describe('offeredFactors', () => {
  it.each([
    [undefined, ['totp']],
    [[], ['totp']],
    [['telegram', 'recovery'], ['telegram', 'recovery']],
    [['webauthn'], ['totp']],
  ])('%j', (factors, expected) => expect(offeredFactors({ factors })).toEqual(expected));
});
