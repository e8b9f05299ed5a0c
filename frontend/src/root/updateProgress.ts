import type { Language, UpdateProgressPayload } from '../bridge/types';
import { formatBytes, formatEta, formatSpeed } from '../format/bytes';
import { hasText, russianText } from '../i18n/translate';
import type { Text, TextKey } from '../i18n/translate';

export const stageOrder: Record<string, number> = {
  downloading: 0,
  verifying: 1,
  installing: 2,
  restarting: 3,
};

export const SPEED_SMOOTHING = 0.28;

export interface UpdateMemory {
  stage: string;
  order: number;
  progress: number;
  downloaded: number;
  total: number;
  speed: number;
  waiting: boolean;
}

export const idleUpdateMemory: UpdateMemory = {
  stage: 'idle',
  order: -1,
  progress: 0,
  downloaded: 0,
  total: 0,
  speed: 0,
  waiting: false,
};

export interface UpdateCardView {
  subtitle: string;
  progress: number;
  meta: string;
  waiting: boolean;
}

const clampPercent = (v: number) => Math.min(100, Math.max(0, v));
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function updateMeta(
  progress: number,
  downloaded: number,
  total: number,
  speed: number,
  text: Text = russianText,
  language: Language = 'ru',
): string {
  const parts = [`${Math.round(progress)}%`];
  const done = Math.min(downloaded, total);
  if (total > 0) parts.push(text('boot.updateOf', { done: formatBytes(done, language), total: formatBytes(total, language) }));
  if (speed > 0) parts.push(formatSpeed(speed, language));
  const eta = total > 0 ? formatEta(total - done, speed, language) : '';
  if (eta !== '') parts.push(eta);
  return parts.join(' • ');
}

/** What the card shows for the remembered progress and the step's code and sentence, in a language. */
export function updateCardView(
  memory: UpdateMemory,
  code: string,
  message: string,
  text: Text = russianText,
  language: Language = 'ru',
): UpdateCardView {
  const { progress, waiting } = memory;
  let subtitle: string;
  if (waiting) subtitle = text('boot.connectionLost');
  else if (code !== '' && hasText(code)) subtitle = text(code as TextKey);
  else subtitle = message !== '' ? message : text('boot.updating');
  let meta = '';
  if (waiting) meta = text('boot.internetText');
  else if (memory.stage === 'downloading') meta = updateMeta(progress, memory.downloaded, memory.total, memory.speed, text, language);
  return { subtitle, progress, meta, waiting };
}

/**
 * Folds one "update:progress" event into the remembered progress. Returns null when the event is
 * to be ignored: an unknown stage, a stage older than the remembered one, or a download that
 * reports fewer bytes than before.
 */
export function applyUpdateProgress(
  memory: UpdateMemory,
  payload: UpdateProgressPayload | undefined,
  text: Text = russianText,
  language: Language = 'ru',
): { memory: UpdateMemory; view: UpdateCardView; code: string; message: string } | null {
  const p = payload ?? {};
  const stage = typeof p.stage === 'string' && p.stage !== '' ? p.stage : 'downloading';
  const order = stageOrder[stage];
  if (order === undefined || order < memory.order) return null;
  const sameStage = memory.stage === stage;
  const downloading = stage === 'downloading';
  const waiting = p.progress === -1;

  const downloaded = isNum(p.downloaded_bytes) && p.downloaded_bytes >= 0 ? p.downloaded_bytes : 0;
  if (downloading && sameStage && downloaded < memory.downloaded) return null;

  let total = 0;
  if (isNum(p.total_bytes) && p.total_bytes > 0) total = p.total_bytes;
  else if (downloading) total = memory.total;

  const reported = isNum(p.progress) ? clampPercent(p.progress) : 0;
  let progress: number;
  if (downloading) {
    const fromBytes = total > 0 ? clampPercent((downloaded / total) * 100) : 0;
    progress = Math.max(sameStage ? memory.progress : 0, reported, fromBytes);
  } else {
    progress = reported;
  }

  let speed = sameStage ? memory.speed : 0;
  if (downloading && isNum(p.speed_bps) && p.speed_bps > 0) {
    const smooth = memory.stage === 'downloading' && memory.speed > 0 && !memory.waiting;
    speed = smooth ? memory.speed * (1 - SPEED_SMOOTHING) + p.speed_bps * SPEED_SMOOTHING : p.speed_bps;
  }

  const next: UpdateMemory = { stage, order, progress, downloaded, total, speed, waiting };
  const code = typeof p.code === 'string' ? p.code : '';
  const message = typeof p.message === 'string' ? p.message : '';
  return { memory: next, view: updateCardView(next, code, message, text, language), code, message };
}
