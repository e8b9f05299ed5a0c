import { describe, expect, it } from 'vitest';
import { MockLauncher } from '../mock/mockLauncher';
import { createApi } from './api';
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
