import type { Account } from "./accounts.ts";
import { randomToken, sha256Hex } from "./util.ts";

export interface AuthSettings {
  accessTtlSeconds: number;
  refreshTtlSeconds: number;
  mfaTicketTtlSeconds: number;
  oauthCodeTtlSeconds: number;
  /** Tokens of a sign-in made with a device proof are only accepted with a proof of the same key. */
  bindDevice?: boolean;
}

export interface TokenPair {
  access_token: string;
  refresh_token: string;
  token_type: "bearer";
  expires_in: number;
}

/** One sign-in: every rotated refresh token and access token belongs to one family. */
interface Family {
  id: string;
  username: string;
  kind: "password" | "oauth";
  remember: boolean;
  createdAt: number;
  revoked: boolean;
  deviceKeyId?: string;
}

interface AccessEntry {
  familyId: string;
  expiresAt: number;
}

interface RefreshEntry {
  familyId: string;
  expiresAt: number;
  used: boolean;
}

export interface Ticket {
  username: string;
  expiresAt: number;
  remember: boolean;
  attempts: number;
}

export interface OAuthCode {
  username: string;
  clientId: string;
  redirectUri: string;
  challenge: string;
  remember: boolean;
  expiresAt: number;
}

/**
 * Tokens, tickets and authorisation codes of the devnet. Only SHA-256 digests of the secrets are
 * kept; the secrets themselves exist only in the answers.
 */
export class AuthStore {
  private families = new Map<string, Family>();
  private access = new Map<string, AccessEntry>();
  private refresh = new Map<string, RefreshEntry>();
  private mfaTickets = new Map<string, Ticket>();
  private renewalTickets = new Map<string, Ticket>();
  private codes = new Map<string, OAuthCode>();

  constructor(public settings: AuthSettings, private readonly clock: () => number = () => Date.now() / 1000) {}

  private now(): number {
    return this.clock();
  }

  private issue(family: Family): TokenPair {
    const access = randomToken("dna_");
    const refresh = randomToken("dnr_");
    const now = this.now();
    this.access.set(sha256Hex(access), { familyId: family.id, expiresAt: now + this.settings.accessTtlSeconds });
    this.refresh.set(sha256Hex(refresh), { familyId: family.id, expiresAt: now + this.settings.refreshTtlSeconds, used: false });
    return { access_token: access, refresh_token: refresh, token_type: "bearer", expires_in: this.settings.accessTtlSeconds };
  }

  signIn(account: Account, kind: "password" | "oauth", remember: boolean, deviceKeyId?: string): TokenPair {
    const family: Family = { id: randomToken("fam_", 9), username: account.username, kind, remember, createdAt: this.now(), revoked: false, deviceKeyId };
    this.families.set(family.id, family);
    return this.issue(family);
  }

  /** False when device binding is on and the presented key is not the one the sign-in was made with. */
  private deviceFits(f: Family, deviceKeyId?: string): boolean {
    return !this.settings.bindDevice || !f.deviceKeyId || f.deviceKeyId === deviceKeyId;
  }

  /** The account name behind a valid access token, or undefined. */
  userForAccess(token: string, deviceKeyId?: string): string | undefined {
    const e = this.access.get(sha256Hex(token));
    if (!e || e.expiresAt <= this.now()) return undefined;
    const f = this.families.get(e.familyId);
    return f && !f.revoked && this.deviceFits(f, deviceKeyId) ? f.username : undefined;
  }

  /**
   * Rotates a refresh token. A token that was already rotated away is a sign of theft: the whole
   * family is revoked. Returns undefined for every refusal.
   */
  rotate(refreshToken: string, kind: "password" | "oauth", deviceKeyId?: string): { pair: TokenPair; username: string } | undefined {
    const e = this.refresh.get(sha256Hex(refreshToken));
    if (!e) return undefined;
    const f = this.families.get(e.familyId);
    if (!f || f.revoked) return undefined;
    if (!this.deviceFits(f, deviceKeyId)) return undefined;  // another machine holds the token: refuse, keep the sign-in
    if (e.used) {
      this.revokeFamily(f.id);
      return undefined;
    }
    if (e.expiresAt <= this.now() || f.kind !== kind) return undefined;
    e.used = true;
    return { pair: this.issue(f), username: f.username };
  }

  /** Ends the sign-in that the token (refresh or access) belongs to; false when unknown. */
  logout(token: string): boolean {
    const h = sha256Hex(token);
    const e = this.refresh.get(h) ?? this.access.get(h);
    if (!e) return false;
    this.revokeFamily(e.familyId);
    return true;
  }

  private revokeFamily(id: string): void {
    const f = this.families.get(id);
    if (f) f.revoked = true;
  }

  /** Revokes every sign-in of one account, or of all accounts. Returns the number revoked. */
  revokeUser(username?: string): number {
    let n = 0;
    for (const f of this.families.values()) {
      if (!f.revoked && (!username || f.username === username)) {
        f.revoked = true;
        n++;
      }
    }
    return n;
  }

  /** Makes every access token of the account (or all) expire now, keeping refresh tokens. */
  expireAccess(username?: string): number {
    let n = 0;
    for (const e of this.access.values()) {
      const f = this.families.get(e.familyId);
      if (f && (!username || f.username === username) && e.expiresAt > this.now()) {
        e.expiresAt = this.now();
        n++;
      }
    }
    return n;
  }

  activeSessions(): { id: string; username: string; kind: string; remember: boolean; created_at: string }[] {
    return [...this.families.values()]
      .filter((f) => !f.revoked)
      .map((f) => ({ id: f.id, username: f.username, kind: f.kind, remember: f.remember, created_at: new Date(f.createdAt * 1000).toISOString() }));
  }

  newMfaTicket(account: Account, remember: boolean): string {
    const t = randomToken("mfa_");
    this.mfaTickets.set(sha256Hex(t), { username: account.username, remember, attempts: 0, expiresAt: this.now() + this.settings.mfaTicketTtlSeconds });
    return t;
  }

  mfaTicket(ticket: string): Ticket | undefined {
    const t = this.mfaTickets.get(sha256Hex(ticket));
    return t && t.expiresAt > this.now() ? t : undefined;
  }

  dropMfaTicket(ticket: string): void {
    this.mfaTickets.delete(sha256Hex(ticket));
  }

  newRenewalTicket(account: Account): string {
    const t = randomToken("rrt_");
    this.renewalTickets.set(sha256Hex(t), { username: account.username, remember: false, attempts: 0, expiresAt: this.now() + 900 });
    return t;
  }

  /** Consumes a recovery renewal ticket of the given account. */
  takeRenewalTicket(ticket: string, username: string): boolean {
    const h = sha256Hex(ticket);
    const t = this.renewalTickets.get(h);
    if (!t || t.expiresAt <= this.now() || t.username !== username) return false;
    this.renewalTickets.delete(h);
    return true;
  }

  newOAuthCode(c: Omit<OAuthCode, "expiresAt">): string {
    const code = randomToken("dnc_");
    this.codes.set(sha256Hex(code), { ...c, expiresAt: this.now() + this.settings.oauthCodeTtlSeconds });
    return code;
  }

  /** Codes are single use: taking one removes it whatever the outcome of the exchange. */
  takeOAuthCode(code: string): OAuthCode | undefined {
    const h = sha256Hex(code);
    const c = this.codes.get(h);
    this.codes.delete(h);
    return c && c.expiresAt > this.now() ? c : undefined;
  }
}

/** PKCE S256: base64url (no padding) of the SHA-256 of the verifier's ASCII text. */
export function pkceChallenge(verifier: string): string {
  return Buffer.from(sha256Hex(verifier), "hex").toString("base64url");
}

/** RFC 7636 verifier syntax: 43 to 128 characters of the unreserved set. */
export function validVerifier(verifier: string): boolean {
  return /^[A-Za-z0-9._~-]{43,128}$/.test(verifier);
}
