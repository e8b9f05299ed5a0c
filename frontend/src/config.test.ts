import { describe, expect, it } from 'vitest';
import { resolveHosts, type Hosts } from './config';

const built: Hosts = {
  content: 'http://127.0.0.1:8088',
  site: 'http://127.0.0.1:3001',
  account: 'http://127.0.0.1:3002',
  signIn: 'http://localhost:3004',
};

describe('resolveHosts', () => {
  it('takes every host the launcher names, without trailing slashes', () => {
    const given = {
      content: 'https://127.0.0.1:41001/',
      site: 'https://127.0.0.1:41002',
      account: ' https://127.0.0.1:41003 ',
      signIn: 'https://localhost:41004//',
    };
    expect(resolveHosts(given, built)).toEqual({
      content: 'https://127.0.0.1:41001',
      site: 'https://127.0.0.1:41002',
      account: 'https://127.0.0.1:41003',
      signIn: 'https://localhost:41004',
    });
  });

  it.each([
    ['nothing given', undefined],
    ['an empty object', {}],
    ['not text', { content: 42 }],
    ['another scheme', { content: 'javascript:alert(1)' }],
    ['no scheme', { content: '127.0.0.1:41001' }],
    ['user information', { content: 'https://user@cdn.example' }],
    ['a query', { content: 'https://cdn.example/?a=1' }],
    ['blanks inside', { content: 'https://cdn example' }],
  ])('keeps the built host for %s', (_, given) => {
    expect(resolveHosts(given as Partial<Record<keyof Hosts, unknown>> | undefined, built)).toEqual(built);
  });
});
