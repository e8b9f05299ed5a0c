import type { ConnectivityStatus } from '../bridge/types';
import { russianText } from '../i18n/translate';
import type { Text } from '../i18n/translate';

export type ConnectionProblem = 'internet-offline' | 'project-unavailable' | 'restored' | null;

export interface ConnectionOverlayState {
  visible: boolean;
  status: ConnectionProblem;
  detail: ConnectivityStatus | null;
}

export const hiddenConnection: ConnectionOverlayState = { visible: false, status: null, detail: null };

/** The text the connection indicator shows for a status and its probe record. */
export function connectionText(status: ConnectionProblem, detail: ConnectivityStatus | null, text: Text = russianText): string {
  if (status === 'restored') return text('connection.restored');
  if (status === 'internet-offline') return text('connection.internet');
  if (status === 'project-unavailable') {
    const api = detail?.api_status === 'offline';
    const cdn = detail?.cdn_status === 'offline';
    if (api && !cdn) return text('connection.api');
    if (cdn && !api) return text('connection.cdn');
    return text('connection.services');
  }
  return '';
}
