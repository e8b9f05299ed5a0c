export { api, createApi } from './api';
export type { Api } from './api';
export * from './types';
