import type { ConnectivityStatus } from '../bridge/types';

export type ConnectionProblem = 'internet-offline' | 'project-unavailable' | 'restored' | null;

export interface ConnectionOverlayState {
  visible: boolean;
  status: ConnectionProblem;
  detail: ConnectivityStatus | null;
}

export const hiddenConnection: ConnectionOverlayState = { visible: false, status: null, detail: null };

/** The text the connection indicator shows for a status and its probe record. */
export function connectionText(status: ConnectionProblem, detail: ConnectivityStatus | null): string {
  if (status === 'restored') return 'Подключение восстановлено';
  if (status === 'internet-offline') return 'Нет интернет-соединения';
  if (status === 'project-unavailable') {
    const api = detail?.api_status === 'offline';
    const cdn = detail?.cdn_status === 'offline';
    if (api && !cdn) return 'API Tavrolin недоступен';
    if (cdn && !api) return 'CDN Tavrolin недоступен';
    return 'Сервисы Tavrolin недоступны';
  }
  return '';
}
