import type { Devnet, GameAction } from "./devnet.ts";
import { TEST_TOTP_SECRET } from "./accounts.ts";
import type { AuthMode } from "./catalogue.ts";
import { HttpError, jsonBody, Recorder, sendJson, type Ctx, type FaultMode, type Route, type ServiceName, type ServiceOptions } from "./http.ts";
import { launchFaultRoutes } from "./launchfaults.ts";
import { totpCode } from "./totp.ts";
import { safeEqual, sha256Hex } from "./util.ts";

const FAULT_MODES: FaultMode[] = ["fail", "stall", "drop", "truncate", "stall_body", "ignore_range", "slow_body", "endless_body"];
const FAULT_SERVICES: ServiceName[] = ["api", "content", "signin", "account", "site"];
const AUTH_MODES: AuthMode[] = ["none", "offline_test", "tavrolin_online"];

function optNumber(b: Record<string, unknown>, k: string, min = 0): number | undefined {
  const v = b[k];
  if (v === undefined) return undefined;
  if (typeof v !== "number" || !Number.isSafeInteger(v) || v < min) throw new HttpError(400, "control.invalid", `${k} must be an integer >= ${min}`);
  return v;
}

function optString(b: Record<string, unknown>, k: string): string | undefined {
  const v = b[k];
  if (v === undefined) return undefined;
  if (typeof v !== "string") throw new HttpError(400, "control.invalid", `${k} must be a string`);
  return v;
}

function routes(d: Devnet, shutdown: () => void): Route[] {
  const r = (method: string, p: string, handler: Route["handler"]): Route => ({ method, pattern: new RegExp(`^/control${p}$`), handler });
  return [
    r("GET", "/state", (ctx) =>
      sendJson(ctx, 200, {
        ...d.summary(),
        accept_rotation: d.acceptRotation,
        sessions: d.auth.activeSessions(),
        launch_sessions: d.launch.list(),
        manifests: Object.fromEntries([...d.fixtures.manifests].map(([k, v]) => [k, { sequence: v.manifest.sequence, id: v.manifest.id, auth_mode: v.manifest.launch.auth.mode }])),
        releases: Object.fromEntries([...d.releases].map(([k, v]) => [k, { version: v.version, sequence: v.sequence, url: v.document.url, payload_digest: v.payloadDigest }])),
        faults: d.faults.list(),
        games: [...d.games.values()],
      }),
    ),

    r("GET", "/requests", (ctx) => {
      const q = ctx.url.searchParams;
      const since = q.get("since");
      sendJson(ctx, 200, d.recorder.list({ service: q.get("service") ?? undefined, path: q.get("path") ?? undefined, method: q.get("method") ?? undefined, since: since ? Number(since) : undefined }));
    }),
    r("DELETE", "/requests", (ctx) => {
      d.recorder.clear();
      sendJson(ctx, 200, { status: "cleared" });
    }),

    // Connections, TLS handshakes (by ALPN protocol) and streams per service; DELETE starts again
    // from zero.
    r("GET", "/connections", (ctx) => sendJson(ctx, 200, d.connectionCounts())),
    r("DELETE", "/connections", (ctx) => {
      d.resetConnectionCounts();
      sendJson(ctx, 200, { status: "cleared" });
    }),

    r("GET", "/faults", (ctx) => sendJson(ctx, 200, d.faults.list())),
    r("POST", "/faults", (ctx) => {
      const b = jsonBody(ctx);
      const service = optString(b, "service") as ServiceName | undefined;
      const mode = optString(b, "mode") as FaultMode | undefined;
      const path = optString(b, "path");
      if (!service || !FAULT_SERVICES.includes(service)) throw new HttpError(400, "control.invalid", `service must be one of ${FAULT_SERVICES.join(", ")}`);
      if (!mode || !FAULT_MODES.includes(mode)) throw new HttpError(400, "control.invalid", `mode must be one of ${FAULT_MODES.join(", ")}`);
      if (!path || !path.startsWith("/")) throw new HttpError(400, "control.invalid", "path must start with / (a trailing * matches a prefix)");
      const status = optNumber(b, "status", 100);
      if (status !== undefined && status > 599) throw new HttpError(400, "control.invalid", "status must be an HTTP status");
      const headers = faultHeaders(b.headers);
      const fault = d.faults.add({
        service,
        mode,
        path,
        method: optString(b, "method")?.toUpperCase(),
        status,
        body: b.body,
        delay_ms: optNumber(b, "delay_ms"),
        after_bytes: optNumber(b, "after_bytes"),
        bytes_per_second: optNumber(b, "bytes_per_second", 1),
        headers,
        inflate_bytes: optNumber(b, "inflate_bytes"),
        remaining: optNumber(b, "times", 1),
      });
      sendJson(ctx, 201, fault);
    }),
    r("DELETE", "/faults(?:/([^/]+))?", (ctx) => sendJson(ctx, 200, { removed: d.faults.remove(ctx.params[0] || undefined) })),

    r("POST", "/sessions/revoke", (ctx) => {
      const b = jsonBody(ctx);
      const username = optString(b, "username");
      const revoked = d.auth.revokeUser(username);
      const launch = b.launch_sessions === true ? d.launch.revoke({ username }) : 0;
      sendJson(ctx, 200, { revoked, launch_sessions_revoked: launch });
    }),
    r("POST", "/sessions/expire-access", (ctx) => {
      const b = jsonBody(ctx);
      sendJson(ctx, 200, { expired: d.auth.expireAccess(optString(b, "username")) });
    }),
    r("GET", "/launch-sessions", (ctx) => sendJson(ctx, 200, d.launch.list())),
    r("POST", "/launch-sessions/revoke", (ctx) => {
      const b = jsonBody(ctx);
      sendJson(ctx, 200, { revoked: d.launch.revoke({ id: optString(b, "session_id"), username: optString(b, "username") }) });
    }),

    r("GET", "/manifests", (ctx) => sendJson(ctx, 200, Object.fromEntries([...d.fixtures.manifests].map(([k, v]) => [k, v.manifest])))),
    r("POST", "/manifests/([a-z0-9_-]+)/publish", (ctx) => {
      const server = d.server(ctx.params[0]!);
      if (!server || server.archived) throw new HttpError(404, "control.not_found", "no such server with a client");
      const b = jsonBody(ctx);
      const authMode = optString(b, "auth_mode") as AuthMode | undefined;
      if (authMode !== undefined && !AUTH_MODES.includes(authMode)) throw new HttpError(400, "control.invalid", `auth_mode must be one of ${AUTH_MODES.join(", ")}`);
      const pub = d.fixtures.publish(server, { sequence: optNumber(b, "sequence"), authMode, variant: optString(b, "variant"), badSignature: b.bad_signature === true });
      sendJson(ctx, 200, { server_code: server.code, sequence: pub.manifest.sequence, id: pub.manifest.id, files: pub.manifest.files.length, manifest_sha256: sha256Hex(pub.bytes) });
    }),

    r("POST", "/releases", (ctx) => {
      const b = jsonBody(ctx);
      const version = optString(b, "version");
      if (!version) throw new HttpError(400, "control.invalid", "version is required");
      const base64 = optString(b, "artifact_base64");
      try {
        const rel = d.publishRelease({
          version,
          channel: optString(b, "channel"),
          sequence: optNumber(b, "sequence", 1),
          artifact: base64 !== undefined ? Buffer.from(base64, "base64") : undefined,
          artifactFile: optString(b, "artifact_path"),
          url: optString(b, "url"),
          otherKey: b.other_key === true,
          afterReads: optNumber(b, "after_reads", 1),
        });
        sendJson(ctx, 200, { channel: rel.channel, version: rel.version, sequence: rel.sequence, url: rel.document.url, sha256: rel.artifactSha, size: rel.document.size, payload_digest: rel.payloadDigest });
      } catch (e) {
        throw new HttpError(400, "control.invalid", (e as Error).message);
      }
    }),

    r("GET", "/capabilities", (ctx) => sendJson(ctx, 200, d.capabilities())),
    r("PUT", "/capabilities", (ctx) => {
      d.capabilityPatch = jsonBody(ctx);
      sendJson(ctx, 200, d.capabilities());
    }),
    r("DELETE", "/capabilities", (ctx) => {
      d.capabilityPatch = {};
      sendJson(ctx, 200, d.capabilities());
    }),

    r("PUT", "/settings", (ctx) => {
      const b = jsonBody(ctx);
      if (b.accept_rotation !== undefined) d.acceptRotation = b.accept_rotation === true;
      if (b.require_proof !== undefined) d.requireProof = b.require_proof === true;
      if (b.bind_device !== undefined) d.auth.settings.bindDevice = b.bind_device === true;
      if (b.require_client_headers !== undefined) d.requireClientHeaders = b.require_client_headers === true;
      const renew = optNumber(b, "renew_after_seconds");
      if (renew !== undefined) d.launch.settings.renewAfterSeconds = renew;
      const expires = optNumber(b, "launch_expires_seconds", 1);
      if (expires !== undefined) d.launch.settings.expiresInSeconds = expires;
      const access = optNumber(b, "access_ttl_seconds", 1);
      if (access !== undefined) d.auth.settings.accessTtlSeconds = access;
      sendJson(ctx, 200, { accept_rotation: d.acceptRotation, require_proof: d.requireProof, bind_device: d.auth.settings.bindDevice ?? false, require_client_headers: d.requireClientHeaders, renew_after_seconds: d.launch.settings.renewAfterSeconds, launch_expires_seconds: d.launch.settings.expiresInSeconds, access_ttl_seconds: d.auth.settings.accessTtlSeconds });
    }),

    r("PATCH", "/servers/([a-z0-9_-]+)", (ctx) => {
      const s = d.server(ctx.params[0]!);
      if (!s) throw new HttpError(404, "control.not_found", "no such server");
      const b = jsonBody(ctx);
      const status = optString(b, "last_status");
      if (status !== undefined) s.last_status = status;
      const online = optNumber(b, "online");
      if (online !== undefined) s.online = online;
      const name = optString(b, "name");
      if (name !== undefined) s.name = name;
      sendJson(ctx, 200, s);
    }),

    r("GET", "/games", (ctx) => sendJson(ctx, 200, [...d.games.values()])),
    r("POST", "/games/([^/]+)/stop", (ctx) => {
      const g = d.games.get(ctx.params[0]!);
      if (!g) throw new HttpError(404, "control.not_found", "no such game");
      const b = jsonBody(ctx);
      g.command = { command: "stop", exit_code: optNumber(b, "exit_code") ?? 0 };
      sendJson(ctx, 200, g);
    }),

    // What a running stand-in game does next: print lines, write a crash report, end.
    r("POST", "/games/([^/]+)/(print|crash-report|exit)", (ctx) => {
      const g = d.games.get(ctx.params[0]!);
      if (!g) throw new HttpError(404, "control.not_found", "no such game");
      if (g.exited) throw new HttpError(409, "control.game_exited", "the game has exited");
      const b = jsonBody(ctx);
      g.actions.push(gameAction(ctx.params[1]!, b));
      sendJson(ctx, 200, g);
    }),

    r("GET", "/totp", (ctx) => sendJson(ctx, 200, { code: totpCode(TEST_TOTP_SECRET), secret: TEST_TOTP_SECRET })),

    ...launchFaultRoutes(d.launchFaults),

    r("POST", "/shutdown", (ctx) => {
      sendJson(ctx, 200, { status: "stopping" });
      setTimeout(shutdown, 50);
    }),
  ];
}

/** Control API for tests. Every request needs the control token ("Authorization: Bearer <token>"). */
export function controlService(d: Devnet, shutdown: () => void = () => process.kill(process.pid, "SIGTERM")): ServiceOptions {
  return {
    service: "control",
    routes: routes(d, shutdown),
    recorder: new Recorder(100),
    faults: d.faults,
    maxBody: 256 * 1024 * 1024,
    onError: (ctx: Ctx, err) => sendJson(ctx, err.status, { error: { code: err.code, message: err.message } }),
    before: (ctx) => {
      const auth = String(ctx.req.headers.authorization ?? "");
      const token = /^Bearer\s+(\S+)$/i.exec(auth)?.[1] ?? String(ctx.req.headers["x-devnet-token"] ?? "");
      if (!token || !safeEqual(token, d.controlToken)) {
        sendJson(ctx, 401, { error: { code: "control.unauthorized", message: "control token required" } });
        return true;
      }
      return false;
    },
  };
}

const GAME_SIGNALS = new Set(["SIGKILL", "SIGSEGV", "SIGABRT", "SIGTERM", "SIGINT", "SIGBUS"]);

/** A stand-in game action from a control request body. */
function gameAction(kind: string, b: Record<string, unknown>): GameAction {
  if (kind === "print") {
    const lines = b.lines;
    if (!Array.isArray(lines) || !lines.every((l) => typeof l === "string") || lines.length > 100_000) {
      throw new HttpError(400, "control.invalid", "lines must be an array of at most 100000 strings");
    }
    const stream = optString(b, "stream") ?? "stdout";
    if (stream !== "stdout" && stream !== "stderr") throw new HttpError(400, "control.invalid", 'stream must be "stdout" or "stderr"');
    return { type: "print", lines: lines as string[], stream };
  }
  if (kind === "crash-report") {
    const name = optString(b, "name");
    if (name !== undefined && !/^[A-Za-z0-9._-]{1,128}$/.test(name)) throw new HttpError(400, "control.invalid", "name must be a plain file name");
    return { type: "crash_report", name, text: optString(b, "text") };
  }
  const exit_code = optNumber(b, "exit_code", 0);
  const signal = optString(b, "signal");
  if (signal !== undefined && !GAME_SIGNALS.has(signal)) throw new HttpError(400, "control.invalid", `signal must be one of ${[...GAME_SIGNALS].join(", ")}`);
  if (exit_code !== undefined && signal !== undefined) throw new HttpError(400, "control.invalid", "give exit_code or signal, not both");
  if (exit_code !== undefined && exit_code > 255) throw new HttpError(400, "control.invalid", "exit_code must be at most 255");
  const after_ms = optNumber(b, "after_ms", 0);
  return { type: "exit", exit_code, signal, after_ms };
}

/** The "headers" member of a fault: an object of header names and text values. */
function faultHeaders(v: unknown): Record<string, string> | undefined {
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "object" || Array.isArray(v)) throw new HttpError(400, "control.invalid", "headers must be an object of strings");
  const out: Record<string, string> = {};
  for (const [k, val] of Object.entries(v)) {
    if (!/^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/.test(k) || typeof val !== "string" || /[\r\n]/.test(val)) {
      throw new HttpError(400, "control.invalid", `header ${JSON.stringify(k)} is not a valid header`);
    }
    out[k] = val;
  }
  return out;
}
