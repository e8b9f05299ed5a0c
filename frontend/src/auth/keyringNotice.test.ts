import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { MockLauncher } from '../mock/mockLauncher';
import { KeyringNotice } from './keyringNotice';

describe('KeyringNotice', () => {
  it('shows one notice while a keyring call waits for the player and closes it after', () => {
    const mock = new MockLauncher();
    const shown: string[] = [];
    const closed: string[] = [];
    const notice = new KeyringNotice({
      api: createApi(() => mock.bridge),
      show: (m) => {
        shown.push(m);
        return `t${shown.length}`;
      },
      close: (h) => closed.push(h),
      text: () => 'Разблокируйте хранилище паролей…',
    });
    const stop = notice.start();
    mock.emit('auth:keyring-wait', { waiting: true });
    mock.emit('auth:keyring-wait', { waiting: true });
    expect(shown).toEqual(['Разблокируйте хранилище паролей…']);
    mock.emit('auth:keyring-wait', { waiting: false });
    expect(closed).toEqual(['t1']);
    mock.emit('auth:keyring-wait', { waiting: true });
    stop();
    expect(closed).toEqual(['t1', 't2']);
    mock.emit('auth:keyring-wait', { waiting: true });
    expect(shown).toHaveLength(2);
  });
});
