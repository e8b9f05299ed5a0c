import { describe, expect, it } from 'vitest';
import type { BanInfo, User } from '../bridge/types';
import { sampleUser } from '../mock/mockLauncher';
import { banNotice, banRows, formatMoscowDate } from './banLogic';

describe('ban dates in Moscow time', () => {
  it.each([
    ['2025-03-14T06:26:53Z', '14.03.2025 в 09:26:53'],
    // midnight in Moscow is 21:00 UTC the day before, on a 24-hour clock
    ['2025-03-13T21:00:00Z', '14.03.2025 в 00:00:00'],
    ['2025-12-31T20:59:59Z', '31.12.2025 в 23:59:59'],
    // an offset in the text is honoured
    ['2025-06-01T12:00:00+05:00', '01.06.2025 в 10:00:00'],
    // Moscow moved from UTC+4 to UTC+3 (without daylight saving since) at 02:00 on 26 October 2014
    ['2014-10-25T21:59:59Z', '26.10.2014 в 01:59:59'],
    ['2014-10-25T22:00:00Z', '26.10.2014 в 01:00:00'],
    // summer and winter of a year with no daylight saving show the same offset
    ['2020-07-01T00:00:00Z', '01.07.2020 в 03:00:00'],
    ['2020-01-01T00:00:00Z', '01.01.2020 в 03:00:00'],
    ['не дата', 'не дата'],
    ['', ''],
  ])('%s → %s', (input, expected) => {
    expect(formatMoscowDate(input)).toBe(expected);
  });

  it('fills empty rows with their fixed texts', () => {
    const ban: BanInfo = { id: 1, reason: '', banned_at: '', banned_until: '', banned_by_username: '', active: true };
    expect(banRows(ban).map((r) => `${r.label}: ${r.value}`)).toEqual([
      'Дата выдачи бана: неизвестно',
      'Дата истечения бана: навсегда',
      'Администратор: Система',
      'Причина: Без указания причины',
    ]);
  });
});

describe('ban notice', () => {
  const ban = (id: number, active = true): BanInfo => ({
    id, reason: 'r', banned_at: '', banned_until: '', banned_by_username: '', active,
  });
  const user = (patch: Partial<User>): User => ({ ...sampleUser, ...patch });

  it.each([
    ['no ban', user({}), null, null],
    ['inactive bans', user({ project_ban: ban(7, false), ecosystem_ban: ban(3, false) }), null, null],
    ['game-server ban', user({ project_ban: ban(7) }), null, 'project'],
    ['game-server ban dismissed for its id', user({ project_ban: ban(7) }), 7, null],
    ['a new game-server ban after a dismissed one', user({ project_ban: ban(8) }), 7, 'project'],
    ['ecosystem ban wins and cannot be dismissed', user({ project_ban: ban(7), ecosystem_ban: ban(3) }), 3, 'ecosystem'],
  ] as const)('%s', (_name, u, dismissed, kind) => {
    const notice = banNotice(u, dismissed);
    expect(notice?.kind ?? null).toBe(kind);
    if (notice) expect(notice.dismissible).toBe(kind === 'project');
  });
});
