import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, createPublicKey, generateKeyPairSync, verify } from "node:crypto";
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import http2 from "node:http2";
import { get as httpsGet } from "node:https";
import { X509Certificate } from "node:crypto";
import { gunzipSync } from "node:zlib";
import { initialRecoveryCodes, TEST_PASSWORD, TEST_TELEGRAM_CODE, TEST_TOTP_SECRET } from "../src/accounts.ts";
import { pkceChallenge } from "../src/auth.ts";
import { totpCode } from "../src/totp.ts";
import type { Devnet } from "../src/devnet.ts";
import { call, DeviceKey, startDevnet, unzip, type Answer } from "./helpers.ts";

let devnet: Devnet;
let close: () => Promise<void>;
let api: string;
let cdn: string;
let signin: string;
let ctl: string;

before(async () => {
  ({ devnet, close } = await startDevnet());
  api = devnet.apiBase;
  cdn = devnet.contentBase;
  signin = `https://127.0.0.1:${devnet.config.ports.signin}`;
  ctl = `${devnet.controlBase}/control`;
});
after(() => close());

const control = (p: string, init: Parameters<typeof call>[1] = {}) => call(`${ctl}${p}`, { ...init, token: "test-control-token" });
const sha = (b: Buffer) => createHash("sha256").update(b).digest("hex");

// A GET under this run's authority whose body is read as it arrives.
async function streamed(url: string) {
  const ca = readFileSync(devnet.summary().ca_file);
  const res = await new Promise<import("node:http").IncomingMessage>((resolve, reject) => {
    httpsGet(url, { ca }, resolve).on("error", reject);
  });
  const chunks = res[Symbol.asyncIterator]();
  return {
    headers: res.headers,
    read: async (): Promise<{ value: Buffer; done: boolean }> => {
      const { value, done } = await chunks.next();
      return { value: value as Buffer, done: Boolean(done) };
    },
    cancel: () => res.destroy(),
  };
}

function expectError(a: Answer, status: number, code: string) {
  assert.equal(a.status, status, JSON.stringify(a.json));
  assert.equal(a.json?.error?.code, code);
  assert.equal(typeof a.json?.error?.message, "string");
  assert.equal(a.json?.request_id, a.headers.get("x-request-id"));
}

async function login(username: string, extra: Record<string, unknown> = {}) {
  return call(`${api}/auth/token`, { body: { username, password: TEST_PASSWORD, remember: true, ...extra } });
}

async function signIn(username = "player") {
  const a = await login(username);
  assert.equal(a.json.status, "authenticated");
  return a.json as { access_token: string; refresh_token: string };
}

describe("capability document and health", () => {
  test("capabilities satisfy the launcher's contract table and name the release document", async () => {
    const a = await call(`${api}/meta/capabilities`);
    assert.equal(a.status, 200);
    assert.deepEqual(a.json.ecosystem, { contract_version: 1, supported_client_contract: { min: 1, max: 1 } });
    const table = { auth: 2, errors: 1, launcher_release: 1, minecraft_launch_session: 2, minecraft_manifest: 2, minecraft_session_service: 1 };
    assert.deepEqual(a.json.contracts, table);
    assert.deepEqual(a.json.client_profiles.launcher, { ecosystem_min: 1, ecosystem_max: 1, required_contracts: table });
    assert.deepEqual(a.json.launcher, { version_url: "/launcher/releases/stable/latest", channel: "stable" });
  });

  test("no launcher release is published at start without a build of the launcher", async () => {
    expectError(await call(`${api}/launcher/releases/stable/latest`), 404, "launcher_release.not_found");
  });

  test("control API can break the contract table and restore it", async () => {
    await control("/capabilities", { method: "PUT", body: { contracts: { auth: 3 } } });
    assert.equal((await call(`${api}/meta/capabilities`)).json.contracts.auth, 3);
    await control("/capabilities", { method: "DELETE" });
    assert.equal((await call(`${api}/meta/capabilities`)).json.contracts.auth, 2);
  });

  test("health endpoints answer", async () => {
    assert.equal((await call(`${api}/health`)).status, 200);
    const h = await call(`${cdn}/health.txt`);
    assert.equal(h.bytes.toString(), "ok\n");
    const empty = await call(`${cdn}/generate_204`);
    assert.deepEqual([empty.status, empty.bytes.length], [204, 0]);
  });

  test("the launcher's environment names this network's own addresses", () => {
    const s = devnet.summary();
    assert.deepEqual(s.launcher_env, {
      TAVROLIN_API_URL: s.api_url,
      TAVROLIN_CDN_URL: s.content_url,
      TAVROLIN_SIGNIN_URL: s.signin_url,
      TAVROLIN_LK_URL: s.account_url,
      TAVROLIN_SITE_URL: s.site_url,
      TAVROLIN_DEV_CA_FILE: s.ca_file,
    });
    for (const url of Object.values(s.launcher_env)) assert.doesNotMatch(url, /:(0|8000|8088|3001|3002|3004)(\/|$)/);
  });
});

describe("transport", () => {
  test("every service is HTTPS under this run's own authority, with HTTP/2 by ALPN and HTTP/1.1 still accepted", async () => {
    const s = devnet.summary();
    const ca = readFileSync(s.ca_file);
    assert.equal(s.launcher_env.TAVROLIN_DEV_CA_FILE, s.ca_file);
    assert.ok(new X509Certificate(ca).ca);
    for (const url of [s.api_url, s.content_url, s.signin_url, s.account_url, s.site_url, s.control_url]) assert.match(url, /^https:\/\//);

    await control("/connections", { method: "DELETE" });
    // One HTTP/2 connection carries several requests at once.
    const session = http2.connect(cdn, { ca });
    const get = (p: string) =>
      new Promise<number>((resolve, reject) => {
        const req = session.request({ ":path": p });
        req.on("response", (h) => resolve(Number(h[":status"])));
        req.on("error", reject);
        req.resume();
      });
    assert.deepEqual(await Promise.all([get("/health.txt"), get("/launcher/manifest/main"), get("/launcher/static/bg_1.png")]), [200, 200, 200]);
    assert.equal((session.socket as import("node:tls").TLSSocket).alpnProtocol, "h2");
    session.close();
    assert.equal((await call(`${cdn}/health.txt`)).status, 200);  // HTTP/1.1
    const counts = (await control("/connections")).json.content;
    assert.deepEqual([counts.connections, counts.h2, counts.http1, counts.streams], [2, 1, 1, 4]);
    assert.ok(counts.max_concurrent_streams >= 1);

    // Not the certificate of anyone else's authority, and no plain HTTP on the same port.
    const other = await new Promise<Error>((resolve) => {
      const r = httpsGet(`${cdn}/health.txt`, { ca: [] as Buffer[] }, () => resolve(new Error("answered")));
      r.on("error", resolve);
    });
    assert.match(other.message, /self[- ]signed|unable to (get|verify)|certificate/i);
    await assert.rejects(fetch(cdn.replace("https:", "http:") + "/health.txt"));
  });
});

describe("content network a round trip away (separate devnet)", () => {
  test("the far address serves the same bytes, at least a round trip later, and its connections are counted", async () => {
    const far = await startDevnet({ contentLatencyMs: 80 });
    try {
      const s = far.devnet.summary();
      assert.ok(s.content_far_url && s.content_far_url !== s.content_url);
      await call(`${s.control_url}/control/connections`, { method: "DELETE", token: "test-control-token" });
      const started = Date.now();
      const a = await call(`${s.content_far_url}/launcher/manifest/main`);
      assert.ok(Date.now() - started >= 80, "the relay holds a new connection one round trip");
      assert.deepEqual(a.bytes, (await call(`${s.content_url}/launcher/manifest/main`)).bytes);
      const counts = (await call(`${s.control_url}/control/connections`, { token: "test-control-token" })).json.content;
      assert.equal(counts.connections, 2);
      assert.equal(counts.streams, 2);
    } finally {
      await far.close();
    }
  });
});

describe("content network", () => {
  test("manifest, its raw signature and every file by digest", async () => {
    const m = await call(`${cdn}/launcher/manifest/main`);
    const sig = await call(`${cdn}/launcher/manifest/main/sig`);
    assert.equal(sig.bytes.length, 64);
    assert.ok(verify(null, m.bytes, createPublicKey(devnet.keys.publicPem), sig.bytes));
    const man = m.json;
    assert.equal(man.schemaVersion, 3);
    assert.equal(man.kind, "tavrolin.minecraft.client.manifest");
    assert.equal(man.serverCode, "main");
    assert.equal(man.launch.auth.mode, "tavrolin_online");
    for (const f of [...man.files, man.runtime]) {
      const a = await call(`${cdn}/minecraft/client/main/files/${f.sha256}`);
      assert.equal(a.status, 200, f.path);
      assert.equal(a.bytes.length, f.size);
      assert.equal(sha(a.bytes), f.sha256);
    }
  });

  test("unknown servers and digests that do not belong to the server are 404", async () => {
    const classic = (await call(`${cdn}/launcher/manifest/classic`)).json;
    const mainOnly = (await call(`${cdn}/launcher/manifest/main`)).json.files.find((f: { sha256: string }) => !classic.files.some((c: { sha256: string }) => c.sha256 === f.sha256));
    assert.equal((await call(`${cdn}/minecraft/client/classic/files/${mainOnly.sha256}`)).status, 404);
    assert.equal((await call(`${cdn}/launcher/manifest/alpha`)).status, 404);
    assert.equal((await call(`${cdn}/minecraft/client/main/files/${"0".repeat(64)}`)).status, 404);
  });

  test("bootstrap archive answers ranges with 206 and the exact bytes, 416 past the end", async () => {
    const man = (await call(`${cdn}/launcher/manifest/main`)).json;
    const url = `${cdn}/minecraft/client/main/${man.bootstrap.path}`;
    const whole = await call(url);
    assert.equal(sha(whole.bytes), man.bootstrap.sha256);
    const part = await call(url, { headers: { Range: "bytes=100-1123" } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get("content-range"), `bytes 100-1123/${man.bootstrap.size}`);
    assert.ok(part.bytes.equals(whole.bytes.subarray(100, 1124)));
    const tail = await call(url, { headers: { Range: `bytes=${man.bootstrap.size - 10}-` } });
    assert.ok(tail.bytes.equals(whole.bytes.subarray(-10)));
    const past = await call(url, { headers: { Range: `bytes=${man.bootstrap.size}-` } });
    assert.equal(past.status, 416);
    assert.equal(past.headers.get("content-range"), `bytes */${man.bootstrap.size}`);
    const names = unzip(whole.bytes).map((e) => e.name);
    assert.ok(names.includes("config/tavrolin.toml") && names.includes("versions/1.20.1/1.20.1.jar"));
  });

  test("static pictures and skins are PNG, without a CORS header (a page may draw them, not read them)", async () => {
    for (const p of ["/launcher/static/bg_1.png", "/launcher/static/bg_2.png", "/launcher/static/bg_4.png", "/minecraft/textures/default/skin.png", `/minecraft/textures/${devnet.accounts.get("player")!.uuid}/skin.png`]) {
      const a = await call(`${cdn}${p}`);
      assert.equal(a.status, 200, p);
      assert.equal(a.headers.get("content-type"), "image/png");
      assert.equal(a.bytes.subarray(1, 4).toString(), "PNG");
      assert.equal(a.headers.get("access-control-allow-origin"), null, p);
    }
  });

  test("publishing makes a new signed sequence; the session service then refuses the old one", async () => {
    const pub = await control("/manifests/classic/publish", { body: {} });
    assert.equal(pub.json.sequence, 2);
    const m = await call(`${cdn}/launcher/manifest/classic`);
    assert.equal(m.json.sequence, 2);
    assert.equal(sha(m.bytes), pub.json.manifest_sha256);
    assert.ok(verify(null, m.bytes, devnet.keys.publicKey, (await call(`${cdn}/launcher/manifest/classic/sig`)).bytes));
    assert.ok(m.json.files.some((f: { path: string }) => f.path === "mods/tavrolin-core-2.jar"));
    const bad = await control("/manifests/classic/publish", { body: { sequence: 2, variant: "replay", bad_signature: true } });
    assert.equal(bad.json.sequence, 2);
    const m2 = await call(`${cdn}/launcher/manifest/classic`);
    assert.ok(!verify(null, m2.bytes, devnet.keys.publicKey, (await call(`${cdn}/launcher/manifest/classic/sig`)).bytes));
  });
});

describe("password sign-in, second factor and refresh", () => {
  test("plain account signs in and loads itself", async () => {
    const t = await signIn("player");
    const me = await call(`${api}/users/me`, { token: t.access_token });
    assert.equal(me.json.username, "player");
    assert.equal(me.json.minecraft_textures.has_skin, true);
    assert.equal(me.json.project_ban, null);
    const byEmail = await call(`${api}/auth/token`, { body: { email: "player@devnet.test", password: TEST_PASSWORD, remember: false } });
    assert.equal(byEmail.json.status, "authenticated");
  });

  test("bad requests: wrong password is an envelope, a malformed body the older detail list", async () => {
    expectError(await call(`${api}/auth/token`, { body: { username: "player", password: "nope" } }), 401, "auth.invalid_credentials");
    const both = await call(`${api}/auth/token`, { body: { username: "player", email: "player@devnet.test", password: "x" } });
    assert.equal(both.status, 422);
    assert.deepEqual(both.json.detail[0].loc, ["body", "username"]);
  });

  test("authenticator code completes the challenge; a wrong code does not", async () => {
    const ch = (await login("totp")).json;
    assert.equal(ch.status, "mfa_required");
    assert.deepEqual(ch.factors, ["totp", "recovery"]);
    expectError(await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, totp_code: "000000", remember: true } }), 401, "auth.mfa_invalid_code");
    const ok = await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, totp_code: totpCode(TEST_TOTP_SECRET), remember: true } });
    assert.equal(ok.json.status, "authenticated");
    assert.equal(ok.json.recovery_codes_exhausted, false);
    expectError(await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, totp_code: totpCode(TEST_TOTP_SECRET) } }), 401, "auth.mfa_ticket_invalid");
  });

  test("Telegram factor with its fixed code and delivery hint; authenticator code refused for it", async () => {
    const ch = (await login("telegram")).json;
    assert.ok(ch.telegram_delivery_hint);
    expectError(await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, totp_code: "123456" } }), 400, "auth.mfa_factor_unavailable");
    const ok = await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, telegram_code: TEST_TELEGRAM_CODE } });
    assert.equal(ok.json.status, "authenticated");
  });

  test("the last recovery code exhausts the set; renewal gives ten new codes once", async () => {
    const [lastCode] = initialRecoveryCodes("lastcode", 1);
    const ch = (await login("lastcode")).json;
    const ok = (await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch.mfa_ticket, recovery_code: lastCode, remember: false } })).json;
    assert.equal(ok.recovery_codes_exhausted, true);
    assert.ok(ok.recovery_renewal_ticket);
    const renew = await call(`${api}/security/recovery-codes/renew-exhausted`, { token: ok.access_token, body: { renewal_ticket: ok.recovery_renewal_ticket } });
    assert.equal(renew.json.recovery_codes.length, 10);
    expectError(await call(`${api}/security/recovery-codes/renew-exhausted`, { token: ok.access_token, body: { renewal_ticket: ok.recovery_renewal_ticket } }), 403, "security.renewal_ticket_invalid");
    // A new code works and, with nine left, does not exhaust the set.
    const ch2 = (await login("lastcode")).json;
    const ok2 = (await call(`${api}/auth/mfa/confirm`, { body: { mfa_ticket: ch2.mfa_ticket, recovery_code: renew.json.recovery_codes[3] } })).json;
    assert.equal(ok2.status, "authenticated");
    assert.equal(ok2.recovery_codes_exhausted, false);
  });

  test("refresh rotates; reusing a rotated token revokes the whole sign-in", async () => {
    const t = await signIn("player");
    const r1 = await call(`${api}/auth/refresh`, { method: "POST", token: t.refresh_token });
    assert.equal(r1.json.status, "authenticated");
    assert.notEqual(r1.json.refresh_token, t.refresh_token);
    expectError(await call(`${api}/auth/refresh`, { method: "POST", token: t.refresh_token }), 401, "auth.refresh_token_invalid");
    expectError(await call(`${api}/auth/refresh`, { method: "POST", token: r1.json.refresh_token }), 401, "auth.refresh_token_invalid");
    expectError(await call(`${api}/users/me`, { token: r1.json.access_token }), 401, "auth.invalid_token");
  });

  test("logout and control revocation end sessions", async () => {
    const t = await signIn("player");
    assert.equal((await call(`${api}/auth/logout`, { method: "POST", token: t.refresh_token })).status, 200);
    expectError(await call(`${api}/users/me`, { token: t.access_token }), 401, "auth.invalid_token");
    const t2 = await signIn("pardoned");
    assert.equal((await control("/sessions/revoke", { body: { username: "pardoned" } })).json.revoked, 1);
    expectError(await call(`${api}/auth/refresh`, { method: "POST", token: t2.refresh_token }), 401, "auth.refresh_token_invalid");
  });

  test("banned accounts sign in and carry their bans", async () => {
    const b = await call(`${api}/users/me`, { token: (await signIn("banned")).access_token });
    assert.equal(b.json.project_ban.active, true);
    const e = await call(`${api}/users/me`, { token: (await signIn("exiled")).access_token });
    assert.equal(e.json.ecosystem_ban.active, true);
    assert.equal(e.json.ecosystem_ban.banned_until, "");
  });
});

describe("browser sign-in", () => {
  const verifier = "v".repeat(20) + "-".repeat(3) + "x".repeat(20);
  const redirect = "http://127.0.0.1:49999/callback";
  const params = (extra: Record<string, string> = {}) => ({
    client_id: "launcher",
    code_challenge: pkceChallenge(verifier),
    code_challenge_method: "S256",
    redirect_uri: redirect,
    scope: "openid profile",
    state: "state-123",
    ...extra,
  });

  async function authorize(login: string, otp = ""): Promise<string> {
    const a = await call(`${signin}/oauth/authorize`, { form: { ...params({ remember: "true" }), login, password: TEST_PASSWORD, otp, action: "allow" } });
    assert.equal(a.status, 303, a.bytes.toString());
    const loc = new URL(a.headers.get("location")!);
    assert.equal(`${loc.origin}${loc.pathname}`, redirect);
    assert.equal(loc.searchParams.get("state"), "state-123");
    return loc.searchParams.get("code")!;
  }

  test("page is served for a valid request and refused for an invalid one", async () => {
    const ok = await call(`${signin}/oauth/authorize?${new URLSearchParams(params())}`);
    assert.equal(ok.status, 200);
    assert.match(ok.bytes.toString(), /TavrolinID/);
    const bad = await call(`${signin}/oauth/authorize?${new URLSearchParams(params({ redirect_uri: "http://example.com:1/callback" }))}`);
    assert.equal(bad.status, 400);
    for (const p of ["/", "/register"]) assert.equal((await call(`${signin}${p}`)).status, 200);
  });

  test("code exchange checks the PKCE verifier and is single use; refresh grant rotates", async () => {
    const code = await authorize("player");
    assert.ok(code.length >= 32 && code.length <= 256);
    expectError(await call(`${api}/oauth/token`, { body: { grant_type: "authorization_code", client_id: "launcher", code, redirect_uri: redirect, code_verifier: "w".repeat(43) } }), 400, "oauth.invalid_grant");
    // The failed attempt used the code up.
    expectError(await call(`${api}/oauth/token`, { body: { grant_type: "authorization_code", client_id: "launcher", code, redirect_uri: redirect, code_verifier: verifier } }), 400, "oauth.invalid_grant");
    const code2 = await authorize("player");
    expectError(await call(`${api}/oauth/token`, { body: { grant_type: "authorization_code", client_id: "launcher", code: code2, redirect_uri: "http://127.0.0.1:1/callback", code_verifier: verifier } }), 400, "oauth.invalid_grant");
    const code3 = await authorize("player");
    const tok = await call(`${api}/oauth/token`, { body: { grant_type: "authorization_code", client_id: "launcher", code: code3, redirect_uri: redirect, code_verifier: verifier } });
    assert.equal(tok.status, 200);
    assert.equal(tok.json.token_type, "bearer");
    const ref = await call(`${api}/oauth/token`, { body: { grant_type: "refresh_token", client_id: "launcher", refresh_token: tok.json.refresh_token } });
    assert.equal(ref.status, 200);
    expectError(await call(`${api}/oauth/token`, { body: { grant_type: "refresh_token", client_id: "launcher", refresh_token: tok.json.refresh_token } }), 401, "oauth.invalid_grant");
    // A browser session's refresh token is not accepted by the password refresh endpoint.
    expectError(await call(`${api}/auth/refresh`, { method: "POST", token: ref.json.refresh_token }), 401, "auth.refresh_token_invalid");
  });

  test("second-factor accounts need their code on the page; deny returns an error to the launcher", async () => {
    const noCode = await call(`${signin}/oauth/authorize`, { form: { ...params(), login: "totp", password: TEST_PASSWORD, action: "allow" } });
    assert.equal(noCode.status, 401);
    assert.ok(await authorize("totp", totpCode(TEST_TOTP_SECRET)));
    const deny = await call(`${signin}/oauth/authorize`, { form: { ...params(), action: "deny" } });
    assert.equal(new URL(deny.headers.get("location")!).searchParams.get("error"), "access_denied");
  });
});

describe("device proofs on the service API", () => {
  test("a valid proof passes, a tampered one is 401 with an envelope, none at all passes", async () => {
    const key = new DeviceKey();
    const p = "/api/v1/servers/public";
    assert.equal((await call(`${api}/servers/public?game=minecraft`, { headers: key.headers("GET", p) })).status, 200);
    const bad = await call(`${api}/servers/public?game=minecraft`, { headers: key.headers("GET", "/api/v1/users/me") });
    expectError(bad, 401, "device_proof.invalid");
    assert.equal((await call(`${api}/servers/public?game=minecraft`)).status, 200);
    const rec = await control(`/requests?service=api&path=${encodeURIComponent(p)}`);
    assert.deepEqual(rec.json.slice(-3).map((r: { device_proof: { status: string } }) => r.device_proof.status), ["valid", "invalid", "absent"]);
  });

  test("a rotation is confirmed only when the devnet is told to accept it", async () => {
    const p = "/api/v1/meta/capabilities";
    const key = new DeviceKey();
    const legacy = new DeviceKey("dpapi-ed25519", "os_protected", "ed25519");
    const first = await call(`${api}/meta/capabilities`, { headers: key.headers("GET", p, { previous: legacy }) });
    assert.equal(first.status, 200);
    assert.equal(first.headers.get("x-tavrolin-device-rotation-accepted"), null);
    await control("/settings", { method: "PUT", body: { accept_rotation: true } });
    const second = await call(`${api}/meta/capabilities`, { headers: key.headers("GET", p, { previous: legacy }) });
    assert.equal(second.headers.get("x-tavrolin-device-rotation-accepted"), "1");
    await control("/settings", { method: "PUT", body: { accept_rotation: false } });
  });
});

describe("servers", () => {
  test("public list includes the archived alpha unsorted; available needs a token and adds sandbox", async () => {
    const pub = (await call(`${api}/servers/public?game=minecraft`)).json;
    assert.deepEqual(pub.map((s: { id: number }) => s.id), [5, 2, 1, 4]);
    assert.ok(pub.find((s: { code: string }) => s.code === "main").presentation.client_mods.length > 0);
    assert.deepEqual((await call(`${api}/servers/public?game=other`)).json, []);
    expectError(await call(`${api}/servers/available?game=minecraft`), 401, "auth.invalid_token");
    const avail = (await call(`${api}/servers/available?game=minecraft`, { token: (await signIn()).access_token })).json;
    assert.ok(avail.some((s: { code: string }) => s.code === "sandbox"));
  });
});

describe("game launch session and the stand-in game", () => {
  function sessionKey() {
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    return {
      publicB64: publicKey.export({ format: "der", type: "spki" }).toString("base64url"),
      privateB64: privateKey.export({ format: "der", type: "pkcs8" }).toString("base64url"),
    };
  }

  async function start(username: string, serverCode = "main", sequence?: number) {
    const t = await signIn(username);
    const seq = sequence ?? (await call(`${cdn}/launcher/manifest/${serverCode}`)).json.sequence;
    const key = sessionKey();
    const a = await call(`${api}/minecraft/launcher/session/start`, { token: t.access_token, body: { server_code: serverCode, public_key: key.publicB64, client_manifest_sequence: seq } });
    return { a, key };
  }

  test("start answers every field the launcher validates; renew and end use the renew token", async () => {
    const { a } = await start("player");
    assert.equal(a.status, 200, JSON.stringify(a.json));
    const s = a.json;
    assert.equal(s.status, "active");
    assert.match(s.minecraft_uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(s.server_code, "main");
    assert.equal(s.username, "player");
    assert.equal(s.auth_mode, "tavrolin_online");
    const suffix = { auth_host: "/authserver", session_host: "/sessionserver", services_host: "/services", profiles_host: "/profiles" } as const;
    const prefixes = new Set<string>();
    for (const [k, sfx] of Object.entries(suffix)) {
      const u = new URL(s[k]);
      assert.equal(u.origin, new URL(api).origin);
      assert.ok(u.pathname.endsWith(sfx));
      prefixes.add(u.pathname.slice(0, -sfx.length));
    }
    assert.equal(prefixes.size, 1);
    const renew = await call(`${api}/minecraft/launcher/session/${s.session_id}/renew`, { method: "POST", headers: { "X-Launch-Session-Token": s.renew_token } });
    assert.deepEqual(Object.keys(renew.json).sort(), ["client_ip", "expires_in_seconds", "ip_rebound", "renew_after_seconds", "resumed", "session_id", "status"]);
    assert.equal(renew.json.session_id, s.session_id);
    expectError(await call(`${api}/minecraft/launcher/session/${s.session_id}/renew`, { method: "POST", headers: { "X-Launch-Session-Token": "wrong" } }), 401, "minecraft_launch_session.unauthorized");
    assert.equal((await call(`${api}/minecraft/launcher/session/${s.session_id}/end`, { method: "POST", headers: { "X-Launch-Session-Token": s.renew_token } })).status, 200);
    expectError(await call(`${api}/minecraft/launcher/session/${s.session_id}/renew`, { method: "POST", headers: { "X-Launch-Session-Token": s.renew_token } }), 409, "minecraft_launch_session.ended");
  });

  test("refusals: bans, archived server, stale manifest sequence, bad key", async () => {
    expectError((await start("banned")).a, 403, "account.banned");
    expectError((await start("exiled")).a, 403, "account.banned");
    expectError((await start("player", "alpha", 1)).a, 409, "minecraft.server_archived");
    await control("/manifests/test/publish", { body: {} });
    expectError((await start("player", "test", 1)).a, 409, "minecraft_manifest.outdated");
    const t = await signIn();
    expectError(await call(`${api}/minecraft/launcher/session/start`, { token: t.access_token, body: { server_code: "main", public_key: "AAAA", client_manifest_sequence: 1 } }), 422, "minecraft_launch_session.invalid_public_key");
  });

  test("revoked launch sessions cannot renew", async () => {
    const { a } = await start("pardoned");
    await control("/launch-sessions/revoke", { body: { session_id: a.json.session_id } });
    expectError(await call(`${api}/minecraft/launcher/session/${a.json.session_id}/renew`, { method: "POST", headers: { "X-Launch-Session-Token": a.json.renew_token } }), 401, "minecraft_launch_session.revoked");
  });

  /** The test runtime of `main` unpacked into a fresh directory, with its manifest. */
  async function unpackRuntime() {
    const man = (await call(`${cdn}/launcher/manifest/main`)).json;
    const zip = (await call(`${cdn}/minecraft/client/main/files/${man.runtime.sha256}`)).bytes;
    const dir = mkdtempSync(path.join(tmpdir(), "devnet-runtime-"));
    for (const e of unzip(zip)) {
      const target = path.join(dir, e.name);
      if (e.name.endsWith("/")) mkdirSync(target, { recursive: true });
      else {
        mkdirSync(path.dirname(target), { recursive: true });
        writeFileSync(target, e.data);
        chmodSync(target, e.mode);
      }
    }
    return { man, dir };
  }

  test("bin/java of the runtime reports itself, proves the launch session and stops on command", { timeout: 30_000 }, async () => {
    const { man, dir } = await unpackRuntime();
    const { a, key } = await start("player");
    const s = a.json;
    const args = ["-Xms1024M", "-Xmx2048M", "-Dminecraft.api.env=custom", `-Dminecraft.api.session.host=${s.session_host}`, `-Dminecraft.api.services.host=${s.services_host}`, `-Dminecraft.api.profiles.host=${s.profiles_host}`, "-Dtavrolin.auth.mode=tavrolin_online", "-cp", "x.jar", man.mainClass, "--username", "player", "--version", "1.20.1", "--gameDir", dir, "--accessToken", s.launch_token, "--uuid", s.minecraft_uuid];
    const env = { ...process.env, TAVROLIN_LAUNCH_PRIVATE_KEY: key.privateB64, TAVROLIN_LAUNCH_SESSION_ID: s.session_id, TAVROLIN_LAUNCH_SERVER_CODE: "main", TAVROLIN_LAUNCH_USERNAME: "player", TAVROLIN_LAUNCH_CLIENT_IP: s.client_ip };
    // As the launcher starts it: every argument in an argument file, quoted as the Java launcher reads them.
    const tricky = 'a b "c" \'d\' #e \\f\\ \ng';
    args.push("--tricky", tricky);
    const quote = (a: string) => '"' + a.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\n/g, "\\n").replace(/\r/g, "\\r").replace(/\t/g, "\\t").replace(/\f/g, "\\f") + '"\n';
    const argFile = path.join(dir, "args file.txt");
    writeFileSync(argFile, args.map(quote).join(""), { mode: 0o600 });
    const child = spawn(path.join(dir, "bin", "java"), ["@" + argFile], { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (c) => (stderr += c));
    const exited = new Promise<number | null>((r) => child.on("exit", (code) => r(code)));

    let game: any;
    for (let i = 0; i < 100 && !game?.events?.length; i++) {
      await new Promise((r) => setTimeout(r, 100));
      game = (await control("/games")).json.find((g: any) => g.report.pid === child.pid);
    }
    assert.ok(game, `game did not report: ${stderr}`);
    assert.deepEqual(game.events[0].ok, true, JSON.stringify(game.events[0]));
    assert.equal(game.report.auth_mode, "tavrolin_online");
    assert.equal(game.report.arg_file, true);
    assert.equal(game.report.username, "player");
    assert.deepEqual(game.report.args.slice(-2), ["--tricky", tricky], "the argument file is read as the Java launcher reads it");
    assert.equal(game.report.env.TAVROLIN_LAUNCH_SESSION_ID, s.session_id);
    assert.match(game.report.env.TAVROLIN_LAUNCH_PRIVATE_KEY, /^<redacted:\d+>$/);
    assert.ok(!JSON.stringify(game.report).includes(s.launch_token), "launch token is not recorded");
    assert.equal(devnet.launch.get(s.session_id)!.joins, 1);
    await control(`/games/${game.game_id}/stop`, { body: { exit_code: 7 } });
    assert.equal(await exited, 7);
    assert.equal((await control("/games")).json.find((g: any) => g.game_id === game.game_id).exited.exit_code, 7);
  });

  test("the control API has the stand-in game print, write a crash report and end by a code or a signal", { timeout: 30_000 }, async () => {
    const { man, dir } = await unpackRuntime();
    const run = async (exit: Record<string, unknown>) => {
      const args = ["-Xmx2048M", "-cp", "x.jar", man.mainClass, "--username", "player", "--version", "1.20.1", "--gameDir", dir];
      const child = spawn(path.join(dir, "bin", "java"), args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
      let stdout = "";
      let stderr = "";
      child.stdout.on("data", (c) => (stdout += c));
      child.stderr.on("data", (c) => (stderr += c));
      const ended = new Promise<{ code: number | null; signal: string | null }>((r) => child.on("exit", (code, signal) => r({ code, signal })));
      let game: any;
      for (let i = 0; i < 100 && !game; i++) {
        await new Promise((r) => setTimeout(r, 100));
        game = (await control("/games")).json.find((g: any) => g.report.pid === child.pid);
      }
      assert.ok(game, `game did not report: ${stderr}`);
      assert.equal((await control(`/games/${game.game_id}/print`, { body: { lines: ["java.lang.OutOfMemoryError: Java heap space", "\tat x.y(Z.java:1)"], stream: "stderr" } })).status, 200);
      assert.equal((await control(`/games/${game.game_id}/crash-report`, { body: { name: "crash-devnet-client.txt" } })).status, 200);
      const at = Date.now();
      assert.equal((await control(`/games/${game.game_id}/exit`, { body: { ...exit, after_ms: 300 } })).status, 200);
      const end = await ended;
      assert.ok(Date.now() - at >= 300);
      // Ordinary log lines from the start, then the printed ones on the stream asked for.
      assert.match(stdout, /^\[\d\d:\d\d:\d\d\] \[main\/INFO\]: Loading Minecraft 1\.20\.1 /);
      assert.match(stdout, /\[Render thread\/WARN\]: Missing sound/);
      assert.ok(stderr.includes("java.lang.OutOfMemoryError: Java heap space\n\tat x.y(Z.java:1)\n"), stderr);
      assert.match(readFileSync(path.join(dir, "crash-reports", "crash-devnet-client.txt"), "utf8"), /^---- Minecraft Crash Report ----/);
      const record = (await control("/games")).json.find((g: any) => g.game_id === game.game_id);
      return { end, record, game };
    };
    const byCode = await run({ exit_code: 1 });
    assert.deepEqual(byCode.end, { code: 1, signal: null });
    assert.equal(byCode.record.exited.exit_code, 1);
    const bySignal = await run({ signal: "SIGKILL" });
    assert.deepEqual(bySignal.end, { code: null, signal: "SIGKILL" });
    assert.equal(bySignal.record.exited.signal, "SIGKILL");
    // An ended game takes no more actions; bad requests are refused.
    const refused = (a: Answer, status: number, code: string) => {
      assert.equal(a.status, status, JSON.stringify(a.json));
      assert.equal(a.json?.error?.code, code);
    };
    refused(await control(`/games/${byCode.game.game_id}/print`, { body: { lines: ["late"] } }), 409, "control.game_exited");
    const live = devnet.startGame({});
    for (const [kind, body] of [
      ["exit", { exit_code: 1, signal: "SIGKILL" }],
      ["exit", { signal: "SIGSTOP" }],
      ["exit", { exit_code: 256 }],
      ["crash-report", { name: "../escape.txt" }],
      ["print", { lines: "not a list" }],
      ["print", { lines: ["x"], stream: "stdin" }],
    ] as const) {
      refused(await control(`/games/${live.game_id}/${kind}`, { body }), 400, "control.invalid");
    }
    assert.deepEqual(devnet.games.get(live.game_id)!.actions, []);
  });

  test("the session service refuses a join without the session key's signature", async () => {
    const { a } = await start("player");
    const r = await call(`${api}/minecraft/sessionserver/session/minecraft/join`, { body: { accessToken: a.json.launch_token, selectedProfile: a.json.minecraft_uuid.replace(/-/g, ""), serverId: "abc" }, headers: { "X-Tavrolin-Launch-Session-Id": a.json.session_id } });
    expectError(r, 403, "minecraft_session.key_proof_invalid");
  });
});

describe("control API", () => {
  test("needs its token", async () => {
    assert.equal((await call(`${ctl}/state`)).status, 401);
    assert.equal((await call(`${ctl}/state`, { token: "wrong" })).status, 401);
  });

  test("injected failure answers with the chosen status for the chosen number of requests", async () => {
    await control("/faults", { body: { service: "api", path: "/api/v1/servers/*", mode: "fail", status: 502, times: 1 } });
    expectError(await call(`${api}/servers/public?game=minecraft`), 502, "devnet.injected_fault");
    assert.equal((await call(`${api}/servers/public?game=minecraft`)).status, 200);
  });

  test("a release signed with a key other than the network's", async () => {
    const published = await control("/releases", { body: { version: "1.0.40", other_key: true } });
    assert.equal(published.status, 200, JSON.stringify(published.json));
    const rel = await call(`${api}/launcher/releases/stable/latest`);
    const payload = Buffer.from(rel.json.signed_payload, "base64url");
    assert.equal(JSON.parse(payload.toString()).version, "1.0.40");
    assert.equal(Buffer.from(rel.json.signature, "base64url").length, 64);
    assert.ok(!verify(null, payload, devnet.keys.publicKey, Buffer.from(rel.json.signature, "base64url")));
    await control("/releases", { body: { version: "1.0.31" } });
  });

  test("stalled request is released when the fault is removed", async () => {
    const f = (await control("/faults", { body: { service: "content", path: "/health.txt", mode: "stall" } })).json;
    let done = false;
    const pending = call(`${cdn}/health.txt`).then((a) => ((done = true), a));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(done, false);
    await control(`/faults/${f.id}`, { method: "DELETE" });
    assert.equal((await pending).status, 200);
  });

  test("truncated and range-ignoring answers for download tests", async () => {
    const man = (await call(`${cdn}/launcher/manifest/main`)).json;
    const url = `${cdn}/minecraft/client/main/${man.bootstrap.path}`;
    await control("/faults", { body: { service: "content", path: `/minecraft/client/main/${man.bootstrap.path}`, mode: "ignore_range", times: 1 } });
    const full = await call(url, { headers: { Range: "bytes=0-9" } });
    assert.equal(full.status, 200);
    assert.equal(full.bytes.length, man.bootstrap.size);
    await control("/faults", { body: { service: "content", path: `/minecraft/client/main/${man.bootstrap.path}`, mode: "truncate", after_bytes: 1000, times: 1 } });
    await assert.rejects(call(url));
  });

  test("recorded requests redact secrets", async () => {
    await control("/requests", { method: "DELETE" });
    await login("player");
    const rec = (await control("/requests?service=api&path=/api/v1/auth/token")).json;
    assert.equal(rec.length, 1);
    assert.equal(rec[0].body.username, "player");
    assert.match(rec[0].body.password, /^<redacted:\d+ sha256:[0-9a-f]{12}>$/);
    assert.ok(!JSON.stringify(rec).includes(TEST_PASSWORD));
  });

  test("recorded tokens carry a short digest that tells which token was sent", async () => {
    const t = await signIn("player");
    await control("/requests", { method: "DELETE" });
    await call(`${api}/auth/refresh`, { method: "POST", token: t.refresh_token });
    const rec = (await control("/requests?service=api&path=/api/v1/auth/refresh")).json;
    const digest = createHash("sha256").update(t.refresh_token).digest("hex").slice(0, 12);
    assert.equal(rec[0].headers.authorization, `Bearer <redacted:${t.refresh_token.length} sha256:${digest}>`);
    assert.ok(!JSON.stringify(rec).includes(t.refresh_token));
  });

  test("API answers can be cut short, held open, given headers and inflated", async () => {
    const p = "/api/v1/servers/public";
    const whole = await call(`${api}/servers/public?game=minecraft`);
    await control("/faults", { body: { service: "api", path: p, mode: "truncate", after_bytes: 10, times: 1 } });
    await assert.rejects(call(`${api}/servers/public?game=minecraft`));

    await control("/faults", { body: { service: "api", path: p, mode: "stall_body", after_bytes: 10, delay_ms: 300, times: 1 } });
    const started = Date.now();
    await assert.rejects(call(`${api}/servers/public?game=minecraft`));
    assert.ok(Date.now() - started >= 250, "the body was held open");

    await control("/faults", { body: { service: "api", path: p, mode: "fail", status: 302, body: {}, headers: { Location: "http://127.0.0.1:9/elsewhere" }, times: 1 } });
    const moved = await call(`${api}/servers/public?game=minecraft`);
    assert.equal(moved.status, 302);
    assert.equal(moved.headers.get("location"), "http://127.0.0.1:9/elsewhere");

    await control("/faults", { body: { service: "api", path: p, mode: "truncate", after_bytes: 100000, headers: { "Content-Encoding": "gzip" }, times: 1 } });
    const encoded = await call(`${api}/servers/public?game=minecraft`);
    assert.equal(encoded.headers.get("content-encoding"), "gzip");
    assert.throws(() => gunzipSync(encoded.bytes));  // the plain JSON is not gzip

    await control("/faults", { body: { service: "api", path: p, mode: "fail", status: 500, inflate_bytes: 2_000_000, times: 1 } });
    const big = await call(`${api}/servers/public?game=minecraft`);
    assert.equal(big.status, 500);
    assert.equal(big.bytes.length, 2_000_000);
    assert.equal(big.json.error.code, "devnet.injected_fault");

    assert.equal((await control("/faults", { body: { service: "api", path: p, mode: "fail", headers: { "Bad\nName": "x" } } })).status, 400);
    assert.equal((await call(`${api}/servers/public?game=minecraft`)).bytes.length, whole.bytes.length);
  });

  test("an injected failure still checks the device proof first", async () => {
    const key = new DeviceKey();
    const p = "/api/v1/servers/public";
    await control("/faults", { body: { service: "api", path: p, mode: "fail", status: 503, times: 1 } });
    expectError(await call(`${api}/servers/public?game=minecraft`, { headers: key.headers("GET", "/api/v1/other") }), 401, "device_proof.invalid");
    await control("/faults", { method: "DELETE" });
  });
});

describe("device binding and identification (separate devnet)", () => {
  let d2: Devnet;
  let close2: () => Promise<void>;
  let api2: string;
  before(async () => {
    ({ devnet: d2, close: close2 } = await startDevnet({ requireProof: true, bindDevice: true, requireClientHeaders: true }));
    api2 = d2.apiBase;
  });
  after(() => close2());

  const ident = { "X-Tavrolin-Client": "launcher", "X-Tavrolin-Client-Version": "1.0.31", "X-Tavrolin-Client-Platform": "linux/amd64", "X-Tavrolin-Ecosystem-Contract": "1" };
  const as = (key: DeviceKey, method: string, p: string) => ({ ...ident, ...key.headers(method, `/api/v1${p}`) });

  test("requests without proof or identification are refused; capabilities stay open", async () => {
    assert.equal((await call(`${api2}/meta/capabilities`)).status, 200);
    expectError(await call(`${api2}/servers/public?game=minecraft`, { headers: ident }), 401, "device_proof.required");
    const key = new DeviceKey();
    expectError(await call(`${api2}/servers/public?game=minecraft`, { headers: key.headers("GET", "/api/v1/servers/public") }), 400, "client.identification_invalid");
    assert.equal((await call(`${api2}/servers/public?game=minecraft`, { headers: as(key, "GET", "/servers/public") })).status, 200);
  });

  test("what the game calls needs neither the launcher's identification nor its proof", async () => {
    for (const p of ["/minecraft/sessionserver/", "/minecraft/services/"]) assert.equal((await call(`${api2}${p}`)).status, 200, p);
    assert.equal((await call(`${api2}/devnet/game/start`, { body: { argv: [] } })).status, 200);
    expectError(await call(`${api2}/minecraft/launcher/session/start`, { body: {}, headers: ident }), 401, "device_proof.required");
  });

  test("a sign-in's tokens work only with the key it was made with", async () => {
    const key = new DeviceKey();
    const other = new DeviceKey();
    const t = (await call(`${api2}/auth/token`, { body: { username: "player", password: TEST_PASSWORD, remember: true }, headers: as(key, "POST", "/auth/token") })).json;
    assert.equal((await call(`${api2}/users/me`, { token: t.access_token, headers: as(key, "GET", "/users/me") })).status, 200);
    expectError(await call(`${api2}/users/me`, { token: t.access_token, headers: as(other, "GET", "/users/me") }), 401, "auth.invalid_token");
    expectError(await call(`${api2}/auth/refresh`, { method: "POST", token: t.refresh_token, headers: as(other, "POST", "/auth/refresh") }), 401, "auth.refresh_token_invalid");
    const r = await call(`${api2}/auth/refresh`, { method: "POST", token: t.refresh_token, headers: as(key, "POST", "/auth/refresh") });
    assert.equal(r.json.status, "authenticated", "a refused foreign refresh does not spend the token");
  });
});

describe("launcher release faults", () => {
  const artefact = Buffer.from(Array.from({ length: 200 }, (_, i) => (i * 7 + 3) & 0xff));
  const publish = async (body: Record<string, unknown>) => {
    const a = await control("/releases", { body: { artifact_base64: artefact.toString("base64"), ...body } });
    assert.equal(a.status, 200, JSON.stringify(a.json));
    return a.json as { url: string; sequence: number };
  };
  const version = async () => JSON.parse(Buffer.from((await call(`${api}/launcher/releases/stable/latest`)).json.signed_payload, "base64url").toString()).version;

  test("a build given at start is published as the launcher's own version", async () => {
    const dir = mkdtempSync(path.join(tmpdir(), "devnet-build-"));
    const build = path.join(dir, "Tavrolin");
    writeFileSync(build, artefact);
    const own = await startDevnet({ launcherArtifact: build });
    try {
      const rel = await call(`${own.devnet.apiBase}/launcher/releases/stable/latest`);
      assert.equal(rel.status, 200);
      const payload = Buffer.from(rel.json.signed_payload, "base64url");
      assert.ok(verify(null, payload, own.devnet.keys.publicKey, Buffer.from(rel.json.signature, "base64url")));
      const signed = JSON.parse(payload.toString());
      assert.equal(signed.version, "1.0.31");
      assert.equal(signed.sha256, sha(artefact));
      assert.equal(signed.size, artefact.length);
      assert.deepEqual((await call(signed.url)).bytes, artefact);
    } finally {
      await own.close();
    }
  });

  test("a release document that changes after a number of reads", async () => {
    await publish({ version: "1.0.32" });
    await publish({ version: "1.0.30", after_reads: 1 });
    assert.deepEqual([await version(), await version(), await version()], ["1.0.32", "1.0.30", "1.0.30"]);
  });

  test("slow and endless artefact bodies", async () => {
    const { url } = await publish({ version: "1.0.33" });
    const artefactPath = new URL(url).pathname;
    const slow = (await control("/faults", { body: { service: "content", path: artefactPath, mode: "slow_body", bytes_per_second: 40 } })).json;
    const reader = await streamed(url);
    assert.equal(reader.headers["content-length"], String(artefact.length));
    const got: Buffer[] = [];
    const started = Date.now();
    while (Date.now() - started < 600) {
      const { value, done } = await reader.read();
      if (done) break;
      got.push(Buffer.from(value));
    }
    const early = Buffer.concat(got).length;
    assert.ok(early > 0 && early < 60, `${early} bytes in 0.6 s at 40 B/s`);
    await control(`/faults/${slow.id}`, { method: "DELETE" });
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      got.push(Buffer.from(value));
    }
    assert.deepEqual(Buffer.concat(got), artefact);

    await control("/faults", { body: { service: "content", path: artefactPath, mode: "endless_body" } });
    const r = await streamed(url);
    assert.equal(r.headers["content-length"], undefined);
    const parts: Buffer[] = [];
    let total = 0;
    while (total < 1024 * 1024) {
      const { value, done } = await r.read();
      assert.equal(done, false, "an endless body does not end");
      parts.push(Buffer.from(value));
      total += value.length;
    }
    r.cancel();
    assert.deepEqual(Buffer.concat(parts).subarray(0, artefact.length), artefact);
    await control("/faults", { method: "DELETE" });
  });
});
