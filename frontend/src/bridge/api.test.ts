import { describe, expect, it } from 'vitest';
import { MockLauncher } from '../mock/mockLauncher';
import { createApi } from './api';
import { LauncherError, errorCode, errorKind, playerMessage } from './errors';
import type { TavrolinBridge } from './types';

describe('createApi', () => {
  it('rejects with a message naming the operation when the bridge or the operation is missing', async () => {
    await expect(createApi(() => undefined).call('AuthMe')).rejects.toThrow('AuthMe');
    const mock = new MockLauncher().remove('GetServers');
    await expect(createApi(() => mock.bridge).call('GetServers', 'minecraft')).rejects.toThrow('GetServers');
  });

  it('turns synchronous throws and non-Error rejections into Error rejections', async () => {
    const bridge = {
      app: {
        Throws: () => {
          throw new Error('thrown synchronously');
        },
        RejectsText: () => Promise.reject('launcher session revoked or expired'),
      },
      runtime: {},
    } as unknown as TavrolinBridge;
    const api = createApi(() => bridge);
    const call = api.call as unknown as (op: string) => Promise<unknown>;
    await expect(call('Throws')).rejects.toThrow('thrown synchronously');
    const err = await call('RejectsText').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('launcher session revoked or expired');
  });

  it('passes positional arguments and results through, and throws for a missing runtime operation', async () => {
    const mock = new MockLauncher();
    const api = createApi(() => mock.bridge);
    await api.call('CompleteLauncherInstall', 'D:\\Games', false, true, true);
    expect(mock.callsOf('CompleteLauncherInstall')).toEqual([['D:\\Games', false, true, true]]);
    expect(() => createApi(() => undefined).runtime.quit()).toThrow('quit');

    const seen: unknown[] = [];
    const off = api.on('update:error', (p) => seen.push(p));
    mock.emit('update:error', 'download failed');
    off();
    mock.emit('update:error', 'again');
    expect(seen).toEqual(['download failed']);
  });
});

describe('failed calls', () => {
  it('keep the kind, code and wait the launcher settles them with', async () => {
    const failed = Object.assign(new Error('launcher session revoked or expired'), {
      kind: 'permission',
      code: 'session_revoked',
    });
    const limited = Object.assign(new Error('too many attempts'), { kind: 'rate_limited', retryAfterMs: 90000 });
    const odd = { message: 'odd', kind: 'no such kind', code: '', retryAfterMs: -1 };
    const bridge = {
      app: {
        Revoked: () => Promise.reject(failed),
        Limited: () => Promise.reject(limited),
        Odd: () => Promise.reject(odd),
      },
      runtime: {},
    } as unknown as TavrolinBridge;
    const call = createApi(() => bridge).call as unknown as (op: string) => Promise<unknown>;
    const revoked = await call('Revoked').catch((e: unknown) => e);
    expect(revoked).toBeInstanceOf(LauncherError);
    expect(revoked).toMatchObject({ message: 'launcher session revoked or expired', kind: 'permission', code: 'session_revoked' });
    expect(errorCode(revoked)).toBe('session_revoked');
    expect(await call('Limited').catch((e: unknown) => e)).toMatchObject({ kind: 'rate_limited', retryAfterMs: 90000 });
    // Unknown kinds and impossible members are not trusted.
    const bad = (await call('Odd').catch((e: unknown) => e)) as LauncherError;
    expect(bad.kind).toBe('other');
    expect(bad.code).toBeUndefined();
    expect(bad.retryAfterMs).toBeUndefined();
    expect(errorKind(new Error('plain'))).toBe('other');
  });
});

describe('playerMessage', () => {
  const cause = 'Get "https://cdn.example/launcher/manifest/main": tls: SSL certificate problem: certificate has expired';
  it.each([
    ['an untrusted connection', new LauncherError(`the connection to cdn.example is not trusted: ${cause}`, 'protocol', 'tls_untrusted'),
      'the connection to cdn.example is not trusted'],
    ['the same wrapped by a step', new LauncherError(`fetch manifest: the connection to cdn.example is not trusted: ${cause}`, 'protocol', 'tls_untrusted'),
      'the connection to cdn.example is not trusted'],
    ['old protocol versions', new LauncherError(`download x: the connection to 127.0.0.1 is not secure: the server offers only old protocol versions: ${cause}`, 'protocol', 'tls_outdated'),
      'the connection to 127.0.0.1 is not secure: the server offers only old protocol versions'],
    ['another failure', new LauncherError('wrong password', 'permission', 'auth.invalid_credentials'), 'wrong password'],
    ['a plain error', new Error('boom: inner'), 'boom: inner'],
  ])('%s', (_, err, shown) => {
    expect(playerMessage(err)).toBe(shown);
  });
});
