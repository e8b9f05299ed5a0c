import type { Devnet } from "./devnet.ts";
import { checkPassword, findAccount, initialRecoveryCodes, recoveryCodeHash, TEST_TELEGRAM_CODE, type Account } from "./accounts.ts";
import { pkceChallenge, validVerifier } from "./auth.ts";
import { GAME, serverJson } from "./catalogue.ts";
import { bearer, HttpError, jsonBody, sendJson, type Ctx, type Route, type ServiceOptions } from "./http.ts";
import { parseSessionPublicKey } from "./launch.ts";
import { verifyDeviceProof } from "./proof.ts";
import { verifyTotp } from "./totp.ts";
import { nowSeconds, randomHex, safeEqual } from "./util.ts";

export const API_PREFIX = "/api/v1";

/** Error envelope of the service API. */
export function sendApiError(ctx: Ctx, err: HttpError): void {
  const error: Record<string, unknown> = { code: err.code, message: err.message };
  if (err.details !== undefined) error.details = err.details;
  sendJson(ctx, err.status, { error, request_id: ctx.requestId });
}

/** Older validation form ("detail" list with "loc" and "msg"), used for malformed bodies. */
function validationError(entries: { loc: (string | number)[]; msg: string }[]): never {
  const e = new HttpError(422, "", "");
  (e as HttpError & { detail: unknown }).detail = entries.map((x) => ({ ...x, type: "value_error" }));
  throw e;
}

function onApiError(ctx: Ctx, err: HttpError): void {
  const detail = (err as HttpError & { detail?: unknown }).detail;
  if (detail !== undefined) {
    sendJson(ctx, err.status, { detail, request_id: ctx.requestId });
    return;
  }
  sendApiError(ctx, err);
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function requireAccount(d: Devnet, ctx: Ctx): Account {
  const token = bearer(ctx);
  const username = token ? d.auth.userForAccess(token, deviceKeyId(ctx)) : undefined;
  const account = username ? d.accounts.get(username) : undefined;
  if (!account) throw new HttpError(401, "auth.invalid_token", "access token is missing, invalid or expired");
  return account;
}

export function userJson(d: Devnet, a: Account) {
  return {
    id: a.id,
    uuid: a.uuid,
    username: a.username,
    email: a.email,
    balance: a.balance,
    minecraft_textures: a.hasSkin
      ? { has_skin: true, skin_url: `${d.contentBase}/minecraft/textures/${a.uuid}/skin.png`, skin_updated_at: "2025-03-01T12:00:00Z" }
      : { has_skin: false, skin_url: "", skin_updated_at: "" },
    project_ban: a.projectBan,
    ecosystem_ban: a.ecosystemBan,
  };
}

function authenticated(pair: { access_token: string; refresh_token: string; token_type: string; expires_in: number }, extra: Record<string, unknown> = {}) {
  return { status: "authenticated", mfa_required: false, ...pair, ...extra };
}

function clientIp(ctx: Ctx): string {
  const a = ctx.req.socket.remoteAddress ?? "";
  return a.startsWith("::ffff:") ? a.slice(7) : a;
}

function deviceKeyId(ctx: Ctx): string | undefined {
  const p = ctx.record.device_proof as { status?: string; keyId?: string } | undefined;
  return p?.status === "valid" ? p.keyId : undefined;
}

function gameQuery(ctx: Ctx): string {
  const game = ctx.url.searchParams.get("game");
  if (game === null || game.trim() === "") validationError([{ loc: ["query", "game"], msg: "field required" }]);
  return game.trim();
}

function routes(d: Devnet): Route[] {
  const r = (method: string, p: string, handler: Route["handler"]): Route => ({ method, pattern: new RegExp(`^${API_PREFIX}${p}$`), handler });
  return [
    r("GET", "/health/?", (ctx) => sendJson(ctx, 200, { status: "ok", service: "tavrolin-devnet" })),
    r("GET", "/meta/capabilities/?", (ctx) => sendJson(ctx, 200, d.capabilities())),

    r("POST", "/auth/token", (ctx) => {
      const b = jsonBody(ctx);
      const email = str(b.email).trim();
      const username = str(b.username).trim();
      const problems: { loc: string[]; msg: string }[] = [];
      if ((email === "") === (username === "")) problems.push({ loc: ["body", email ? "username" : "email"], msg: "exactly one of email and username is required" });
      if (typeof b.password !== "string" || b.password === "") problems.push({ loc: ["body", "password"], msg: "field required" });
      if (problems.length) validationError(problems);
      const account = findAccount(d.accounts, email ? { email } : { username });
      if (!account || !checkPassword(account, str(b.password))) throw new HttpError(401, "auth.invalid_credentials", "Invalid login or password");
      const remember = b.remember === true;
      if (account.factors.length > 0) {
        const resp: Record<string, unknown> = {
          status: "mfa_required",
          mfa_required: true,
          mfa_ticket: d.auth.newMfaTicket(account, remember),
          expires_in_seconds: d.auth.settings.mfaTicketTtlSeconds,
          factors: account.factors,
        };
        if (account.factors.includes("telegram")) resp.telegram_delivery_hint = "Код отправлен в Telegram: @tavrolin_devnet_bot";
        sendJson(ctx, 200, resp);
        return;
      }
      sendJson(ctx, 200, authenticated(d.auth.signIn(account, "password", remember, deviceKeyId(ctx))));
    }),

    r("POST", "/auth/mfa/confirm", (ctx) => {
      const b = jsonBody(ctx);
      const ticketText = str(b.mfa_ticket);
      const ticket = ticketText ? d.auth.mfaTicket(ticketText) : undefined;
      if (!ticket) throw new HttpError(401, "auth.mfa_ticket_invalid", "Sign-in confirmation expired, sign in again");
      const account = d.accounts.get(ticket.username)!;
      const given = (["totp_code", "telegram_code", "recovery_code"] as const).filter((k) => str(b[k]) !== "");
      if (given.length !== 1) validationError([{ loc: ["body", "code"], msg: "exactly one of totp_code, telegram_code and recovery_code is required" }]);
      const kind = given[0]!;
      const code = str(b[kind]).trim();
      const factor = kind === "totp_code" ? "totp" : kind === "telegram_code" ? "telegram" : "recovery";
      if (!account.factors.includes(factor)) throw new HttpError(400, "auth.mfa_factor_unavailable", `factor ${factor} is not enabled for this account`);
      let ok = false;
      let exhausted = false;
      if (factor === "totp") ok = verifyTotp(account.totpSecret!, code);
      else if (factor === "telegram") ok = safeEqual(code, TEST_TELEGRAM_CODE);
      else {
        const h = recoveryCodeHash(code);
        ok = account.recoveryCodeHashes.delete(h);
        exhausted = ok && account.recoveryCodeHashes.size === 0;
      }
      if (!ok) {
        if (++ticket.attempts >= 5) d.auth.dropMfaTicket(ticketText);
        throw new HttpError(401, "auth.mfa_invalid_code", "Invalid or expired confirmation code");
      }
      d.auth.dropMfaTicket(ticketText);
      const remember = typeof b.remember === "boolean" ? b.remember : ticket.remember;
      const pair = d.auth.signIn(account, "password", remember, deviceKeyId(ctx));
      const extra: Record<string, unknown> = { recovery_codes_exhausted: exhausted };
      if (exhausted) extra.recovery_renewal_ticket = d.auth.newRenewalTicket(account);
      sendJson(ctx, 200, authenticated(pair, extra));
    }),

    r("POST", "/security/recovery-codes/renew-exhausted", (ctx) => {
      const account = requireAccount(d, ctx);
      const b = jsonBody(ctx);
      if (!d.auth.takeRenewalTicket(str(b.renewal_ticket), account.username)) {
        throw new HttpError(403, "security.renewal_ticket_invalid", "recovery code renewal ticket is invalid or expired");
      }
      const codes = initialRecoveryCodes(`${account.username}\n${randomHex(8)}`, 10);
      account.recoveryCodeHashes = new Set(codes.map(recoveryCodeHash));
      sendJson(ctx, 200, { recovery_codes: codes });
    }),

    r("POST", "/auth/refresh", (ctx) => {
      const rotated = d.auth.rotate(bearer(ctx), "password", deviceKeyId(ctx));
      if (!rotated) throw new HttpError(401, "auth.refresh_token_invalid", "refresh token is invalid, expired or revoked");
      sendJson(ctx, 200, authenticated(rotated.pair));
    }),

    r("POST", "/oauth/token", (ctx) => {
      const b = jsonBody(ctx);
      const grant = str(b.grant_type);
      if (str(b.client_id) !== "launcher") throw new HttpError(401, "oauth.invalid_client", "unknown client_id");
      if (grant === "authorization_code") {
        const code = d.auth.takeOAuthCode(str(b.code));
        const verifier = str(b.code_verifier);
        if (!code) throw new HttpError(400, "oauth.invalid_grant", "authorization code is invalid, used or expired");
        if (code.clientId !== "launcher" || code.redirectUri !== str(b.redirect_uri)) throw new HttpError(400, "oauth.invalid_grant", "redirect_uri does not match the authorization request");
        if (!validVerifier(verifier) || !safeEqual(pkceChallenge(verifier), code.challenge)) throw new HttpError(400, "oauth.invalid_grant", "PKCE code_verifier does not match the code_challenge");
        const account = d.accounts.get(code.username)!;
        const pair = d.auth.signIn(account, "oauth", code.remember, deviceKeyId(ctx));
        sendJson(ctx, 200, { ...pair, scope: "openid profile" });
        return;
      }
      if (grant === "refresh_token") {
        const rotated = d.auth.rotate(str(b.refresh_token), "oauth", deviceKeyId(ctx));
        if (!rotated) throw new HttpError(401, "oauth.invalid_grant", "refresh token is invalid, expired or revoked");
        sendJson(ctx, 200, { ...rotated.pair, scope: "openid profile" });
        return;
      }
      throw new HttpError(400, "oauth.unsupported_grant_type", `unsupported grant_type ${JSON.stringify(grant)}`);
    }),

    r("GET", "/users/me", (ctx) => sendJson(ctx, 200, userJson(d, requireAccount(d, ctx)))),

    r("POST", "/auth/logout", (ctx) => {
      const token = bearer(ctx);
      if (!token) throw new HttpError(401, "auth.invalid_token", "bearer token is required");
      d.auth.logout(token);
      sendJson(ctx, 200, { status: "logged_out" });
    }),

    r("GET", "/servers/public", (ctx) => {
      const game = gameQuery(ctx);
      sendJson(ctx, 200, d.catalogue.filter((s) => s.game === game && !s.signedInOnly).map(serverJson));
    }),
    r("GET", "/servers/available", (ctx) => {
      requireAccount(d, ctx);
      const game = gameQuery(ctx);
      sendJson(ctx, 200, d.catalogue.filter((s) => s.game === game).map(serverJson));
    }),

    r("POST", "/minecraft/launcher/session/start", (ctx) => {
      const account = requireAccount(d, ctx);
      const b = jsonBody(ctx);
      const code = str(b.server_code).trim().toLowerCase();
      const seq = b.client_manifest_sequence;
      const problems: { loc: string[]; msg: string }[] = [];
      if (!code) problems.push({ loc: ["body", "server_code"], msg: "field required" });
      if (typeof b.public_key !== "string" || b.public_key === "") problems.push({ loc: ["body", "public_key"], msg: "field required" });
      if (typeof seq !== "number" || !Number.isSafeInteger(seq) || seq < 1) problems.push({ loc: ["body", "client_manifest_sequence"], msg: "must be a positive integer" });
      if (problems.length) validationError(problems);
      const server = d.server(code);
      if (!server) throw new HttpError(404, "minecraft.server_not_found", `server ${code} does not exist`);
      if (server.archived) throw new HttpError(409, "minecraft.server_archived", `server ${code} is archived`);
      const publicKey = parseSessionPublicKey(str(b.public_key));
      if (!publicKey) throw new HttpError(422, "minecraft_launch_session.invalid_public_key", "public_key must be an Ed25519 SubjectPublicKeyInfo in base64url");
      const ban = account.ecosystemBan?.active ? { kind: "ecosystem", ban: account.ecosystemBan } : account.projectBan?.active ? { kind: "project", ban: account.projectBan } : undefined;
      if (ban) throw new HttpError(403, "account.banned", `account is banned (${ban.kind})`, { kind: ban.kind, ban_id: ban.ban.id, banned_until: ban.ban.banned_until });
      const current = d.fixtures.manifests.get(server.code)?.manifest.sequence ?? 0;
      if ((seq as number) > current) throw new HttpError(409, "minecraft_manifest.unknown_sequence", `client manifest ${seq} was never published; current is ${current}`);
      if ((seq as number) < current) throw new HttpError(409, "minecraft_manifest.outdated", `client manifest ${seq} is outdated; current is ${current}`);
      const { session, renewToken, launchToken } = d.launch.start({ username: account.username, uuid: account.uuid, serverCode: server.code, publicKey, clientIp: clientIp(ctx), manifestSequence: seq as number });
      const base = d.gameAuthBase;
      sendJson(ctx, 200, d.launchFaults.applyStart({
        status: "active",
        session_id: session.id,
        renew_token: renewToken,
        launch_token: launchToken,
        minecraft_uuid: account.uuid,
        server_code: server.code,
        username: account.username,
        client_ip: session.clientIp,
        expires_in_seconds: d.launch.settings.expiresInSeconds,
        renew_after_seconds: d.launch.settings.renewAfterSeconds,
        max_lifetime_seconds: d.launch.settings.maxLifetimeSeconds,
        auth_mode: "tavrolin_online",
        auth_host: `${base}/authserver`,
        session_host: `${base}/sessionserver`,
        services_host: `${base}/services`,
        profiles_host: `${base}/profiles`,
      }));
    }),

    r("POST", "/minecraft/launcher/session/([^/]+)/renew", (ctx) => {
      if (d.launchFaults.takeRenewFailure()) throw new HttpError(503, "devnet.injected_fault", "renewal failure injected by the control API");
      const out = d.launch.renew(ctx.params[0]!, String(ctx.req.headers["x-launch-session-token"] ?? ""), clientIp(ctx));
      if (!out.ok) throw new HttpError(out.status, out.code, out.message);
      sendJson(ctx, 200, {
        status: "active",
        session_id: out.session.id,
        client_ip: clientIp(ctx),
        resumed: out.resumed,
        ip_rebound: out.ipRebound,
        expires_in_seconds: d.launch.settings.expiresInSeconds,
        renew_after_seconds: d.launch.settings.renewAfterSeconds,
      });
    }),

    r("POST", "/minecraft/launcher/session/([^/]+)/end", (ctx) => {
      if (!d.launch.end(ctx.params[0]!, String(ctx.req.headers["x-launch-session-token"] ?? ""))) {
        throw new HttpError(401, "minecraft_launch_session.unauthorized", "launch session or renew token is unknown");
      }
      sendJson(ctx, 200, { status: "ended", session_id: ctx.params[0] });
    }),

    r("GET", "/launcher/releases/([^/]+)/latest", (ctx) => {
      const rel = d.readRelease(ctx.params[0]!.toLowerCase());
      if (!rel) throw new HttpError(404, "launcher_release.not_found", `no release on channel ${ctx.params[0]}`);
      sendJson(ctx, 200, rel.document);
    }),

    // Game authentication endpoints handed to the game with a launch session.
    r("POST", "/minecraft/sessionserver/session/minecraft/join", (ctx) => {
      const b = jsonBody(ctx);
      const session = d.launch.byLaunchToken(str(b.accessToken));
      if (!session) throw new HttpError(403, "minecraft_session.invalid_token", "launch token is invalid, expired or revoked");
      if (str(b.selectedProfile).replace(/-/g, "").toLowerCase() !== session.uuid.replace(/-/g, "")) throw new HttpError(403, "minecraft_session.profile_mismatch", "selectedProfile does not belong to the launch token");
      const sid = String(ctx.req.headers["x-tavrolin-launch-session-id"] ?? "");
      const sig = String(ctx.req.headers["x-tavrolin-launch-signature"] ?? "");
      if (sid !== session.id || !d.launch.verifyJoinSignature(session, str(b.serverId), sig)) {
        throw new HttpError(403, "minecraft_session.key_proof_invalid", "launch session key proof is missing or invalid");
      }
      session.joins++;
      ctx.record.status = 204;
      ctx.res.writeHead(204).end();
    }),
    r("GET", "/minecraft/sessionserver/session/minecraft/profile/([0-9a-fA-F-]+)", (ctx) => {
      const id = ctx.params[0]!.replace(/-/g, "").toLowerCase();
      const a = [...d.accounts.values()].find((x) => x.uuid.replace(/-/g, "") === id);
      if (!a) {
        ctx.record.status = 204;
        ctx.res.writeHead(204).end();
        return;
      }
      const textures = Buffer.from(JSON.stringify({ profileId: id, profileName: a.username, textures: a.hasSkin ? { SKIN: { url: `${d.contentBase}/minecraft/textures/${a.uuid}/skin.png` } } : {} })).toString("base64");
      sendJson(ctx, 200, { id, name: a.username, properties: [{ name: "textures", value: textures }] });
    }),
    r("GET", "/minecraft/services/player/attributes", (ctx) => {
      const session = d.launch.byLaunchToken(bearer(ctx));
      if (!session) throw new HttpError(401, "minecraft_session.invalid_token", "launch token is invalid");
      sendJson(ctx, 200, { privileges: { onlineChat: { enabled: true }, multiplayerServer: { enabled: true }, multiplayerRealms: { enabled: false }, telemetry: { enabled: false } }, profanityFilterPreferences: { profanityFilterOn: false } });
    }),
    r("GET", "/minecraft/(authserver|profiles|sessionserver|services)/?", (ctx) => sendJson(ctx, 200, { meta: { serverName: "Tavrolin devnet", implementationName: "tavrolin-devnet" } })),

    // Reports of the stand-in game (bin/java of the test runtime).
    r("POST", "/devnet/game/start", (ctx) => {
      const g = d.startGame(jsonBody(ctx));
      sendJson(ctx, 200, { game_id: g.game_id });
    }),
    r("POST", "/devnet/game/([^/]+)/(event|exit)", (ctx) => {
      const g = d.games.get(ctx.params[0]!);
      if (!g) throw new HttpError(404, "devnet.game_not_found", "unknown game");
      const b = jsonBody(ctx);
      if (ctx.params[1] === "exit") {
        g.exited = { exit_code: Number(b.exit_code) || 0, reason: str(b.reason), at: new Date().toISOString() };
        if (typeof b.signal === "string") g.exited.signal = b.signal;
      }
      else g.events.push({ ...b, at: new Date().toISOString() });
      sendJson(ctx, 200, { status: "ok" });
    }),
    r("GET", "/devnet/game/([^/]+)/command", (ctx) => {
      const g = d.games.get(ctx.params[0]!);
      if (!g) throw new HttpError(404, "devnet.game_not_found", "unknown game");
      // The actions go with this answer, once.
      sendJson(ctx, 200, { ...g.command, actions: g.actions.splice(0) });
    }),
  ];
}

export function apiService(d: Devnet): ServiceOptions {
  return {
    service: "api",
    routes: routes(d),
    recorder: d.recorder,
    faults: d.faults,
    onError: onApiError,
    checkRequest: (ctx) => checkRequest(d, ctx),
    before: (ctx) => {
      if (ctx.path === "/health") {
        sendJson(ctx, 200, { status: "ok" });
        return true;
      }
      if (checkRequest(d, ctx)) return true;
      if (!ctx.path.startsWith(API_PREFIX + "/") && ctx.path !== API_PREFIX) throw new HttpError(404, "not_found", "Not Found");
      return false;
    },
  };
}

/** Paths a client may reach before it knows the service: no identification or proof is required. */
function openPath(path: string): boolean {
  return path === "/health" || path === API_PREFIX + "/health" || path === API_PREFIX + "/meta/capabilities";
}

/** What the game calls, not the launcher: it has neither the launcher's identification nor its device key. */
function gamePath(path: string): boolean {
  return /^\/api\/v1\/(minecraft\/(authserver|profiles|sessionserver|services)|devnet\/game)(\/|$)/.test(path);
}

/**
 * The checks every API request passes before it is answered, injected failures included: the
 * device proof (required with --require-proof) and the client identification headers (required
 * with --require-client-headers). Answers the request and returns true when it is refused.
 */
export function checkRequest(d: Devnet, ctx: Ctx): boolean {
  if (ctx.record.device_proof !== undefined) return false;  // already checked for this request
  const proof = verifyDeviceProof(ctx.req.headers, ctx.method, ctx.path, nowSeconds(), d.nonces);
  ctx.record.device_proof = proof;
  if (d.requireClientHeaders && !openPath(ctx.path) && !gamePath(ctx.path)) {
    const problem = identificationProblem(ctx);
    if (problem) {
      sendApiError(ctx, new HttpError(400, "client.identification_invalid", problem));
      return true;
    }
  }
  if (proof.status === "absent" && d.requireProof && !openPath(ctx.path) && !gamePath(ctx.path)) {
    sendApiError(ctx, new HttpError(401, "device_proof.required", "device proof is required"));
    return true;
  }
  if (proof.status === "invalid") {
    sendApiError(ctx, new HttpError(401, "device_proof.invalid", `device proof is invalid: ${proof.reason}`));
    return true;
  }
  if (proof.status === "valid" && proof.rotation.status === "invalid") {
    sendApiError(ctx, new HttpError(401, "device_proof.rotation_invalid", `device key rotation proof is invalid: ${proof.rotation.reason}`));
    return true;
  }
  if (proof.status === "valid" && proof.rotation.status === "valid" && d.acceptRotation) {
    ctx.res.setHeader("X-Tavrolin-Device-Rotation-Accepted", "1");
  }
  return false;
}

/** What is wrong with the launcher's identification headers, or "" when they are complete. */
function identificationProblem(ctx: Ctx): string {
  const h = (name: string) => String(ctx.req.headers[name] ?? "").trim();
  if (h("x-tavrolin-client") !== "launcher") return "X-Tavrolin-Client must be \"launcher\"";
  if (!/^\d+\.\d+\.\d+/.test(h("x-tavrolin-client-version"))) return "X-Tavrolin-Client-Version is missing";
  if (!/^[a-z0-9]+\/[a-z0-9_]+$/.test(h("x-tavrolin-client-platform"))) return "X-Tavrolin-Client-Platform is missing";
  if (h("x-tavrolin-ecosystem-contract") !== "1") return "X-Tavrolin-Ecosystem-Contract must be \"1\"";
  return "";
}

export { GAME };
