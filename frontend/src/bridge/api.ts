import { LauncherError, toLauncherError } from './errors';
import type { AppEvents, AppOperations, EventName, OpArgs, OpName, OpResult, TavrolinBridge } from './types';

/** Typed access to the launcher. Screens and stores receive one of these; nothing else talks to the shell. */
export interface Api {
  call<K extends OpName>(op: K, ...args: OpArgs<K>): Promise<OpResult<K>>;
  on<E extends EventName>(event: E, cb: (payload: AppEvents[E]) => void): () => void;
  /** The shell's window operations; events go through `on`. */
  runtime: Omit<TavrolinBridge['runtime'], 'on'>;
}

const toError = toLauncherError;

type RuntimeOp = keyof TavrolinBridge['runtime'];

export function createApi(getBridge: () => TavrolinBridge | undefined): Api {
  const runtimeFn = (name: RuntimeOp): ((...args: never[]) => unknown) => {
    const runtime = getBridge()?.runtime;
    const fn = runtime?.[name] as ((...args: unknown[]) => unknown) | undefined;
    if (!runtime || typeof fn !== 'function') {
      throw new Error(`launcher runtime operation ${name} is not available`);
    }
    return fn.bind(runtime) as (...args: never[]) => unknown;
  };
  const run = (name: RuntimeOp, ...args: unknown[]): unknown =>
    (runtimeFn(name) as (...a: unknown[]) => unknown)(...args);

  return {
    call<K extends OpName>(op: K, ...args: OpArgs<K>): Promise<OpResult<K>> {
      const fn = getBridge()?.app?.[op];
      if (typeof fn !== 'function') {
        return Promise.reject(new LauncherError(`launcher operation ${op} is not available`, 'unavailable'));
      }
      try {
        return Promise.resolve(fn(...args)).then(
          (value) => value as OpResult<K>,
          (reason: unknown) => Promise.reject(toError(reason)),
        );
      } catch (err) {
        return Promise.reject(toError(err));
      }
    },
    on<E extends EventName>(event: E, cb: (payload: AppEvents[E]) => void): () => void {
      const unsubscribe = run('on', event, cb) as unknown;
      return typeof unsubscribe === 'function' ? (unsubscribe as () => void) : () => undefined;
    },
    runtime: {
      openURL: (url) => {
        try {
          return Promise.resolve(run('openURL', url)).then(() => undefined, (reason: unknown) => Promise.reject(toError(reason)));
        } catch (err) {
          return Promise.reject(toError(err));
        }
      },
      quit: () => void run('quit'),
      isMaximised: () => Promise.resolve(run('isMaximised') as Promise<boolean>),
      maximise: () => void run('maximise'),
      minimise: () => void run('minimise'),
      setAlwaysOnTop: (on) => void run('setAlwaysOnTop', on),
      show: () => void run('show'),
      unmaximise: () => void run('unmaximise'),
      unminimise: () => void run('unminimise'),
      startDrag: () => void run('startDrag'),
    },
  };
}

/** The page's connection to the launcher through the object the shell injects. */
export const api: Api = createApi(() => (typeof window === 'undefined' ? undefined : window.tavrolin));

export type { AppOperations };
