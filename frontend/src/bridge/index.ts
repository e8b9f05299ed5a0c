export { api, createApi } from './api';
export type { Api } from './api';
export * from './types';
export { LauncherError, errorCode, errorKind, playerMessage, toLauncherError } from './errors';
export type { ErrorKind } from './errors';
