import { scryptSync, timingSafeEqual } from "node:crypto";
import { sha256 } from "./util.ts";

/** Fixed TOTP secret of the development accounts with an authenticator factor (base32). */
export const TEST_TOTP_SECRET = "JBSWY3DPEHPK3PXP";
/** Fixed code that the development Telegram factor accepts (no bot sends anything). */
export const TEST_TELEGRAM_CODE = "246810";
/** Password of every development account. */
export const TEST_PASSWORD = "devnet-password";

export interface BanInfo {
  id: number;
  reason: string;
  banned_at: string;
  banned_until: string;
  banned_by_username: string;
  active: boolean;
}

export type Factor = "totp" | "telegram" | "recovery";

export interface Account {
  id: number;
  username: string;
  email: string;
  /** Game profile UUID (dashed, lower case). */
  uuid: string;
  balance: number;
  passwordSalt: Buffer;
  passwordHash: Buffer;
  /** Second factors offered at sign-in, in the order offered; empty means none. */
  factors: Factor[];
  totpSecret?: string;
  /** Digests of the unused recovery codes (codes themselves are never kept). */
  recoveryCodeHashes: Set<string>;
  hasSkin: boolean;
  projectBan: BanInfo | null;
  ecosystemBan: BanInfo | null;
  /** What the account is for; shown on the sign-in page and in the README. */
  purpose: string;
}

function hashPassword(password: string, salt: Buffer): Buffer {
  return scryptSync(password, salt, 32, { N: 1024, r: 8, p: 1 });
}

export function checkPassword(account: Account, password: string): boolean {
  return timingSafeEqual(hashPassword(password, account.passwordSalt), account.passwordHash);
}

export function recoveryCodeHash(code: string): string {
  return sha256("recovery\n" + code.trim().toUpperCase().replace(/-/g, "")).toString("hex");
}

/** Recovery codes of an account are derived from its name, so they are the same on every start. */
export function initialRecoveryCodes(username: string, count: number): string[] {
  const codes: string[] = [];
  for (let i = 0; i < count; i++) {
    const d = sha256(`recovery-code\n${username}\n${i}`).toString("hex").toUpperCase();
    codes.push(`${d.slice(0, 4)}-${d.slice(4, 8)}`);
  }
  return codes;
}

function uuidFor(username: string): string {
  const h = sha256("profile\n" + username).toString("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

interface AccountSeed {
  id: number;
  username: string;
  factors?: Factor[];
  recoveryCodes?: number;
  hasSkin?: boolean;
  projectBan?: BanInfo | null;
  ecosystemBan?: BanInfo | null;
  purpose: string;
}

const SEEDS: AccountSeed[] = [
  { id: 1001, username: "player", hasSkin: true, purpose: "plain password sign-in; has a skin; can play every server" },
  { id: 1002, username: "totp", factors: ["totp", "recovery"], recoveryCodes: 10, purpose: `authenticator second factor (secret ${TEST_TOTP_SECRET}) or one of its recovery codes` },
  { id: 1003, username: "telegram", factors: ["telegram", "recovery"], recoveryCodes: 10, purpose: `Telegram second factor, code ${TEST_TELEGRAM_CODE}` },
  { id: 1004, username: "lastcode", factors: ["totp", "recovery"], recoveryCodes: 1, purpose: "only one recovery code left: using it exhausts the set and asks for renewal" },
  { id: 1005, username: "banned", hasSkin: true, purpose: "active game-server (project) ban until a future date; cannot start a game session",
    projectBan: { id: 501, reason: "Использование запрещённых модификаций", banned_at: "2025-01-10T12:00:00Z", banned_until: "2099-01-01T00:00:00Z", banned_by_username: "moderator", active: true } },
  { id: 1006, username: "exiled", purpose: "active permanent ecosystem ban; cannot start a game session",
    ecosystemBan: { id: 502, reason: "", banned_at: "2025-02-01T08:30:00Z", banned_until: "", banned_by_username: "", active: true } },
  { id: 1007, username: "pardoned", purpose: "an expired (inactive) project ban: plays normally",
    projectBan: { id: 503, reason: "Спам в чате", banned_at: "2024-05-01T10:00:00Z", banned_until: "2024-05-08T10:00:00Z", banned_by_username: "moderator", active: false } },
];

export function createAccounts(): Map<string, Account> {
  const accounts = new Map<string, Account>();
  for (const s of SEEDS) {
    const salt = sha256("salt\n" + s.username).subarray(0, 16);
    const factors = s.factors ?? [];
    accounts.set(s.username, {
      id: s.id,
      username: s.username,
      email: `${s.username}@devnet.test`,
      uuid: uuidFor(s.username),
      balance: s.id % 7 * 100,
      passwordSalt: salt,
      passwordHash: hashPassword(TEST_PASSWORD, salt),
      factors,
      totpSecret: factors.includes("totp") ? TEST_TOTP_SECRET : undefined,
      recoveryCodeHashes: new Set(initialRecoveryCodes(s.username, s.recoveryCodes ?? 0).map(recoveryCodeHash)),
      hasSkin: s.hasSkin ?? false,
      projectBan: s.projectBan ?? null,
      ecosystemBan: s.ecosystemBan ?? null,
      purpose: s.purpose,
    });
  }
  return accounts;
}

export function findAccount(accounts: Map<string, Account>, by: { email?: string; username?: string }): Account | undefined {
  if (by.username !== undefined) return accounts.get(by.username.trim().toLowerCase());
  const email = (by.email ?? "").trim().toLowerCase();
  for (const a of accounts.values()) if (a.email === email) return a;
  return undefined;
}

export function isBlocked(a: Account): boolean {
  return Boolean(a.projectBan?.active || a.ecosystemBan?.active);
}
