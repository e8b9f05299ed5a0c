import { createPublicKey, verify, type KeyObject } from "node:crypto";
import { randomToken, sha256Hex } from "./util.ts";

export interface LaunchSettings {
  expiresInSeconds: number;
  renewAfterSeconds: number;
  maxLifetimeSeconds: number;
  /** How long after expiry a renewal still resumes the session instead of being refused. */
  resumeGraceSeconds: number;
}

export interface LaunchSession {
  id: string;
  renewTokenHash: string;
  launchTokenHash: string;
  username: string;
  uuid: string;
  serverCode: string;
  publicKey: KeyObject;
  clientIp: string;
  manifestSequence: number;
  createdAt: number;
  expiresAt: number;
  state: "active" | "ended" | "revoked";
  renewals: number;
  joins: number;
}

export type RenewOutcome =
  | { ok: true; session: LaunchSession; resumed: boolean; ipRebound: boolean }
  | { ok: false; status: number; code: string; message: string };

/** Parses the session public key: SubjectPublicKeyInfo DER of an Ed25519 key in base64url. */
export function parseSessionPublicKey(text: string): KeyObject | undefined {
  if (!/^[A-Za-z0-9_-]+={0,2}$/.test(text)) return undefined;
  try {
    const key = createPublicKey({ key: Buffer.from(text, "base64url"), format: "der", type: "spki" });
    return key.asymmetricKeyType === "ed25519" ? key : undefined;
  } catch {
    return undefined;
  }
}

export function joinProofText(sessionId: string, serverId: string): string {
  return `TAVROLIN-LAUNCH-JOIN-V1\n${sessionId}\n${serverId}\n`;
}

export class LaunchSessions {
  private sessions = new Map<string, LaunchSession>();

  constructor(public settings: LaunchSettings, private readonly clock: () => number = () => Date.now() / 1000) {}

  start(p: { username: string; uuid: string; serverCode: string; publicKey: KeyObject; clientIp: string; manifestSequence: number }): { session: LaunchSession; renewToken: string; launchToken: string } {
    const renewToken = randomToken("lrt_");
    const launchToken = randomToken("dnl_");
    const now = this.clock();
    const session: LaunchSession = {
      id: randomToken("ls_", 12),
      renewTokenHash: sha256Hex(renewToken),
      launchTokenHash: sha256Hex(launchToken),
      ...p,
      createdAt: now,
      expiresAt: now + this.settings.expiresInSeconds,
      state: "active",
      renewals: 0,
      joins: 0,
    };
    this.sessions.set(session.id, session);
    return { session, renewToken, launchToken };
  }

  get(id: string): LaunchSession | undefined {
    return this.sessions.get(id);
  }

  private authorised(id: string, renewToken: string): LaunchSession | undefined {
    const s = this.sessions.get(id);
    return s && renewToken !== "" && s.renewTokenHash === sha256Hex(renewToken) ? s : undefined;
  }

  renew(id: string, renewToken: string, clientIp: string): RenewOutcome {
    const s = this.authorised(id, renewToken);
    if (!s) return { ok: false, status: 401, code: "minecraft_launch_session.unauthorized", message: "launch session or renew token is unknown" };
    const now = this.clock();
    if (s.state === "revoked") return { ok: false, status: 401, code: "minecraft_launch_session.revoked", message: "launch session was revoked" };
    if (s.state === "ended") return { ok: false, status: 409, code: "minecraft_launch_session.ended", message: "launch session has ended" };
    if (now - s.createdAt > this.settings.maxLifetimeSeconds) {
      s.state = "ended";
      return { ok: false, status: 409, code: "minecraft_launch_session.lifetime_exceeded", message: "launch session reached its maximum lifetime" };
    }
    let resumed = false;
    if (s.expiresAt <= now) {
      if (now - s.expiresAt > this.settings.resumeGraceSeconds) {
        s.state = "ended";
        return { ok: false, status: 409, code: "minecraft_launch_session.expired", message: "launch session expired" };
      }
      resumed = true;
    }
    const ipRebound = clientIp !== s.clientIp;
    s.expiresAt = now + this.settings.expiresInSeconds;
    s.renewals++;
    return { ok: true, session: s, resumed, ipRebound };
  }

  /** Ends a session; repeated ends succeed. False when the id or token is wrong. */
  end(id: string, renewToken: string): boolean {
    const s = this.authorised(id, renewToken);
    if (!s) return false;
    if (s.state === "active") s.state = "ended";
    return true;
  }

  revoke(filter: { id?: string; username?: string }): number {
    let n = 0;
    for (const s of this.sessions.values()) {
      if (s.state !== "active") continue;
      if (filter.id && s.id !== filter.id) continue;
      if (filter.username && s.username !== filter.username) continue;
      s.state = "revoked";
      n++;
    }
    return n;
  }

  /** The active, unexpired session whose launch token this is. */
  byLaunchToken(token: string): LaunchSession | undefined {
    const h = sha256Hex(token);
    const now = this.clock();
    for (const s of this.sessions.values()) {
      if (s.launchTokenHash === h) return s.state === "active" && s.expiresAt > now ? s : undefined;
    }
    return undefined;
  }

  /** Checks the game's signature over the join text with the session's key. */
  verifyJoinSignature(s: LaunchSession, serverId: string, signatureB64url: string): boolean {
    try {
      return verify(null, Buffer.from(joinProofText(s.id, serverId)), s.publicKey, Buffer.from(signatureB64url, "base64url"));
    } catch {
      return false;
    }
  }

  list() {
    return [...this.sessions.values()].map((s) => ({
      session_id: s.id,
      username: s.username,
      server_code: s.serverCode,
      state: s.state,
      client_manifest_sequence: s.manifestSequence,
      created_at: new Date(s.createdAt * 1000).toISOString(),
      expires_at: new Date(s.expiresAt * 1000).toISOString(),
      renewals: s.renewals,
      joins: s.joins,
    }));
  }
}
