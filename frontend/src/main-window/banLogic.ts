import type { BanInfo, User } from '../bridge/types';
import { russianText } from '../i18n/translate';
import type { Text } from '../i18n/translate';

export type BanKind = 'ecosystem' | 'project';

export interface BanNotice {
  kind: BanKind;
  ban: BanInfo;
  title: string;
  kicker: string;
  dismissible: boolean;
}

/**
 * The notice a user's bans call for: an active ecosystem ban always shows and cannot be closed; an
 * active game-server ban shows unless it was dismissed for the same ban id.
 */
export function banNotice(user: User | null | undefined, dismissedBanId: number | null, text: Text = russianText): BanNotice | null {
  if (!user) return null;
  if (user.ecosystem_ban?.active) {
    return {
      kind: 'ecosystem',
      ban: user.ecosystem_ban,
      title: text('ban.ecosystem.title'),
      kicker: text('ban.ecosystem.kicker'),
      dismissible: false,
    };
  }
  const ban = user.project_ban;
  if (ban?.active && ban.id !== dismissedBanId) {
    return {
      kind: 'project',
      ban,
      title: text('ban.project.title'),
      kicker: text('ban.project.kicker'),
      dismissible: true,
    };
  }
  return null;
}

/** Whether the user holds a ban that stops play (ecosystem or game-server, dismissed or not). */
export function isBanned(user: User | null | undefined): boolean {
  return Boolean(user?.ecosystem_ban?.active || user?.project_ban?.active);
}

const moscow = new Intl.DateTimeFormat('ru-RU', {
  timeZone: 'Europe/Moscow',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

/** A ban date in Moscow time as "dd.mm.yyyy в hh:mm:ss"; an unparsable text comes back unchanged. */
export function formatMoscowDate(text: string, words: Text = russianText): string {
  const ms = Date.parse(text);
  if (!text || Number.isNaN(ms)) return text;
  const parts: Record<string, string> = {};
  for (const p of moscow.formatToParts(new Date(ms))) parts[p.type] = p.value;
  return words('ban.dateAt', {
    date: `${parts.day}.${parts.month}.${parts.year}`,
    time: `${parts.hour}:${parts.minute}:${parts.second}`,
  });
}

export interface BanRow {
  label: string;
  value: string;
}

export function banRows(ban: BanInfo, text: Text = russianText): BanRow[] {
  return [
    { label: text('ban.issued'), value: ban.banned_at ? formatMoscowDate(ban.banned_at, text) : text('ban.issuedUnknown') },
    { label: text('ban.expires'), value: ban.banned_until ? formatMoscowDate(ban.banned_until, text) : text('ban.forever') },
    { label: text('ban.admin'), value: ban.banned_by_username || text('ban.system') },
    { label: text('ban.reason'), value: ban.reason || text('ban.noReason') },
  ];
}
