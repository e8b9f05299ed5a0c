import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createSecureServer, constants as h2constants, Http2ServerRequest, type Http2SecureServer, type ServerHttp2Session } from "node:http2";
import type { Socket } from "node:net";
import type { TLSSocket } from "node:tls";
import { EventEmitter } from "node:events";
import { randomHex, sha256Hex } from "./util.ts";

export type ServiceName = "api" | "content" | "signin" | "account" | "site" | "control";

export interface RecordedRequest {
  seq: number;
  service: ServiceName;
  time: string;
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string>;
  body?: unknown;
  body_bytes: number;
  status?: number;
  request_id: string;
  device_proof?: unknown;
  fault?: string;
}

export interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  service: ServiceName;
  method: string;
  url: URL;
  /** Decoded path without the query. */
  path: string;
  params: string[];
  body: Buffer;
  requestId: string;
  record: RecordedRequest;
  /** Fault for the response body (content network: truncate, stall mid-body, ignore Range). */
  bodyFault?: Fault;
  faults: FaultTable;
}

export type Handler = (ctx: Ctx) => void | Promise<void>;

export interface Route {
  method: string | string[];
  pattern: RegExp;
  handler: Handler;
}

export type FaultMode = "fail" | "stall" | "drop" | "truncate" | "stall_body" | "ignore_range" | "slow_body" | "endless_body";

export interface Fault {
  id: string;
  service: ServiceName;
  method?: string;
  /** Exact path, or a prefix ending in "*". */
  path: string;
  mode: FaultMode;
  status?: number;
  body?: unknown;
  delay_ms?: number;
  after_bytes?: number;
  /** Speed of a `slow_body` answer (default 3 bytes a second). */
  bytes_per_second?: number;
  /** Response headers set by the fault (a redirect's Location, a Content-Encoding, …). */
  headers?: Record<string, string>;
  /** Pads a `fail` body with blanks up to this many bytes (still valid JSON). */
  inflate_bytes?: number;
  /** Number of matching requests still affected; absent means every request until removed. */
  remaining?: number;
  hits: number;
  /** Set when the fault was removed through the control API (releases stalled requests). */
  cleared?: boolean;
}

// Streams the development network itself reset (a "drop" fault): not the client's resets.
const droppedStreams = new WeakSet<object>();

const SECRET_HEADERS = new Set(["authorization", "x-launch-session-token", "cookie", "x-devnet-token"]);
const SECRET_KEYS = /password|token|secret|code_verifier|^code$|_code$|recovery_codes|renewal_ticket|mfa_ticket/i;

/** A secret as the recorder keeps it: its length and the first 12 hex digits of its SHA-256, so a
 * test can tell which token was sent without the token being stored. */
export function redactSecret(v: string): string {
  return `<redacted:${v.length} sha256:${sha256Hex(v).slice(0, 12)}>`;
}

function redactValue(v: string): string {
  const m = /^(Bearer)\s+(.*)$/i.exec(v);
  return m ? `${m[1]} ${redactSecret(m[2]!)}` : redactSecret(v);
}

/** Copies a JSON value with secret-looking fields replaced by their length and short digest. */
export function redactJson(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(redactJson);
  if (v && typeof v === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, val] of Object.entries(v)) {
      out[k] = SECRET_KEYS.test(k) && (typeof val === "string" || Array.isArray(val)) ? (typeof val === "string" ? redactSecret(val) : `<redacted:${val.length} items>`) : redactJson(val);
    }
    return out;
  }
  return v;
}

/** Keeps the most recent requests of every service for the control API. */
export class Recorder {
  private items: RecordedRequest[] = [];
  private seq = 0;
  constructor(private readonly limit = 5000) {}
  add(r: Omit<RecordedRequest, "seq">): RecordedRequest {
    const rec = { seq: ++this.seq, ...r } as RecordedRequest;
    this.items.push(rec);
    if (this.items.length > this.limit) this.items.splice(0, this.items.length - this.limit);
    return rec;
  }
  list(filter: { service?: string; path?: string; method?: string; since?: number }): RecordedRequest[] {
    return this.items.filter(
      (r) =>
        (!filter.service || r.service === filter.service) &&
        (!filter.method || r.method === filter.method.toUpperCase()) &&
        (!filter.path || (filter.path.endsWith("*") ? r.path.startsWith(filter.path.slice(0, -1)) : r.path === filter.path)) &&
        (filter.since === undefined || r.seq > filter.since),
    );
  }
  clear(): void {
    this.items = [];
  }
}

/** Faults injected through the control API; checked for every request of the matching service. */
export class FaultTable extends EventEmitter {
  private faults: Fault[] = [];
  add(f: Omit<Fault, "id" | "hits">): Fault {
    const fault = { ...f, id: "fault_" + randomHex(6), hits: 0 };
    this.faults.push(fault);
    return fault;
  }
  list(): Fault[] {
    return [...this.faults];
  }
  remove(id?: string): number {
    const before = this.faults.length;
    for (const f of this.faults) if (!id || f.id === id) f.cleared = true;
    this.faults = id ? this.faults.filter((f) => f.id !== id) : [];
    this.emit("changed");
    return before - this.faults.length;
  }
  isActive(f: Fault): boolean {
    return this.faults.includes(f);
  }
  /** Finds the first fault for the request and counts the hit. */
  take(service: ServiceName, method: string, path: string): Fault | undefined {
    const f = this.faults.find(
      (x) =>
        x.service === service &&
        (!x.method || x.method.toUpperCase() === method) &&
        (x.path.endsWith("*") ? path.startsWith(x.path.slice(0, -1)) : x.path === path),
    );
    if (!f) return undefined;
    f.hits++;
    if (f.remaining !== undefined && --f.remaining <= 0) this.faults = this.faults.filter((x) => x !== f);
    return f;
  }
  /** Resolves after `ms` (when given) or when the fault is removed, whichever comes first. */
  waitWhileActive(f: Fault, ms?: number, abort?: AbortSignal): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.off("changed", check);
        abort?.removeEventListener("abort", done);
        resolve();
      };
      const check = () => {
        if (f.cleared) done();
      };
      const timer = ms !== undefined ? setTimeout(done, ms) : undefined;
      this.on("changed", check);
      abort?.addEventListener("abort", done);
    });
  }
}

/**
 * Ends the response with the body, honouring a `truncate` or `stall_body` fault of the request:
 * only `after_bytes` (default half) are sent, then the connection is closed or held open until
 * the fault's delay passes or it is removed.
 */
export function endWithBody(ctx: Ctx, body: Buffer | undefined): void {
  const fault = ctx.bodyFault;
  if (!body || !fault || (fault.mode !== "truncate" && fault.mode !== "stall_body")) {
    ctx.res.end(body);
    return;
  }
  const limit = Math.min(body.length, Math.max(0, fault.after_bytes ?? Math.floor(body.length / 2)));
  if (limit === body.length) {
    ctx.res.end(body);
    return;
  }
  const onCut = () => {
    if (fault.mode === "truncate") {
      ctx.res.destroy();
      return;
    }
    const ac = new AbortController();
    ctx.res.on("close", () => ac.abort());
    void ctx.faults.waitWhileActive(fault, fault.delay_ms, ac.signal).then(() => ctx.res.destroy());
  };
  if (limit === 0) {
    ctx.res.flushHeaders();
    setImmediate(onCut);
    return;
  }
  ctx.res.write(body.subarray(0, limit), onCut);
}

export function sendJson(ctx: Ctx, status: number, value: unknown, headers: Record<string, string> = {}): void {
  const body = Buffer.from(JSON.stringify(value));
  ctx.record.status = status;
  ctx.res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": body.length, "Cache-Control": "no-store", ...headers });
  endWithBody(ctx, body);
}

export function sendText(ctx: Ctx, status: number, text: string, contentType = "text/plain; charset=utf-8", headers: Record<string, string> = {}): void {
  const body = Buffer.from(text);
  ctx.record.status = status;
  ctx.res.writeHead(status, { "Content-Type": contentType, "Content-Length": body.length, ...headers });
  endWithBody(ctx, ctx.method === "HEAD" ? undefined : body);
}

export function redirect(ctx: Ctx, status: number, location: string): void {
  ctx.record.status = status;
  ctx.res.writeHead(status, { Location: location, "Content-Length": 0, "Cache-Control": "no-store" });
  ctx.res.end();
}

export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details?: unknown,
  ) {
    super(message);
  }
}

export interface ServiceOptions {
  service: ServiceName;
  routes: Route[];
  recorder: Recorder;
  faults: FaultTable;
  /** Turns an escaped error into a response (JSON envelope for the API, text elsewhere). */
  onError: (ctx: Ctx, err: HttpError) => void;
  /** Runs before routing (device proof check of the API); may answer the request itself. */
  before?: (ctx: Ctx) => boolean | void;
  /** The request checks that come before any answer, injected failures included (the API's device
   * proof and client identification); true when it answered the request itself. */
  checkRequest?: (ctx: Ctx) => boolean;
  maxBody?: number;
}

/** What one service has accepted since it started (or since the counts were reset). */
export interface ConnectionCounts {
  /** TCP connections accepted. */
  connections: number;
  /** TLS handshakes completed, and of those how many chose HTTP/2 and HTTP/1.1 by ALPN. */
  tls: number;
  h2: number;
  http1: number;
  /** Requests: HTTP/2 streams plus HTTP/1.1 requests. */
  streams: number;
  /** HTTP/2 streams open at once, at most. */
  max_concurrent_streams: number;
  /** HTTP/2 streams the client reset (a content network counts these against a client). */
  client_resets: number;
}

export function emptyCounts(): ConnectionCounts {
  return { connections: 0, tls: 0, h2: 0, http1: 0, streams: 0, max_concurrent_streams: 0, client_resets: 0 };
}

export interface RunningServer {
  server: Server | Http2SecureServer;
  port: number;
  counts: ConnectionCounts;
  close(): Promise<void>;
}

/** The certificate a service answers TLS with. */
export interface TlsIdentity {
  cert: Buffer;
  key: Buffer;
}

function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let n = 0;
    req.on("data", (c: Buffer) => {
      n += c.length;
      if (n > limit) {
        reject(new HttpError(413, "request.too_large", "request body is too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

/**
 * Starts one service: HTTPS offering HTTP/2 and HTTP/1.1 by ALPN when `tls` is given (TLS 1.2 at
 * least), plain HTTP/1.1 otherwise. Counts connections, handshakes and streams.
 */
export function startService(opts: ServiceOptions, port: number, host = "127.0.0.1", tls?: TlsIdentity): Promise<RunningServer> {
  const sockets = new Set<Socket>();
  const sessions = new Set<ServerHttp2Session>();
  const counts = emptyCounts();
  const onRequest = (req: IncomingMessage | Http2ServerRequest, res: ServerResponse | import("node:http2").Http2ServerResponse) => {
    counts.streams++;
    void handle(opts, req as IncomingMessage, res as ServerResponse);
  };
  const server = tls
    ? createSecureServer(
        // Dozens of large files at once on one connection, as a content network carries them: the
        // default 10 MB of session memory would refuse new streams (ENHANCE_YOUR_CALM) mid-sync.
        { cert: tls.cert, key: tls.key, allowHTTP1: true, minVersion: "TLSv1.2", settings: { maxConcurrentStreams: 256 }, maxSessionMemory: 256 },
        onRequest,
      )
    : createServer(onRequest);
  server.on("connection", (s: Socket) => {
    counts.connections++;
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  if (tls) {
    server.on("secureConnection", (s: TLSSocket) => {
      counts.tls++;
      if (s.alpnProtocol === "h2") counts.h2++;
      else counts.http1++;
    });
    (server as Http2SecureServer).on("session", (session: ServerHttp2Session) => {
      sessions.add(session);
      let open = 0;
      session.on("stream", (stream) => {
        open++;
        counts.max_concurrent_streams = Math.max(counts.max_concurrent_streams, open);
        stream.on("close", () => {
          open--;
          if (stream.rstCode && !droppedStreams.has(stream)) counts.client_resets++;
        });
      });
      session.on("close", () => sessions.delete(session));
    });
  }
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      const addr = server.address();
      resolve({
        server,
        port: typeof addr === "object" && addr ? addr.port : port,
        counts,
        close: () =>
          new Promise<void>((r) => {
            server.close(() => r());
            for (const s of sessions) s.destroy();
            for (const s of sockets) s.destroy();
          }),
      });
    });
  });
}

async function handle(opts: ServiceOptions, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const method = (req.method ?? "GET").toUpperCase();
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    path = url.pathname;
  }
  const requestId = "req_" + randomHex(8);
  const headers: Record<string, string> = {};
  for (const [k, v] of Object.entries(req.headers)) {
    if (k.startsWith(":")) continue;  // HTTP/2 pseudo-headers
    const val = Array.isArray(v) ? v.join(", ") : (v ?? "");
    headers[k] = SECRET_HEADERS.has(k) ? redactValue(val) : val;
  }
  const record = opts.recorder.add({
    service: opts.service,
    time: new Date().toISOString(),
    method,
    path,
    query: Object.fromEntries(url.searchParams),
    headers,
    body_bytes: 0,
    request_id: requestId,
  });
  const ctx: Ctx = { req, res, service: opts.service, method, url, path, params: [], body: Buffer.alloc(0), requestId, record, faults: opts.faults };
  res.setHeader("X-Request-ID", requestId);
  res.on("finish", () => {
    record.status ??= res.statusCode;
  });
  try {
    ctx.body = await readBody(req, opts.maxBody ?? 1024 * 1024);
    record.body_bytes = ctx.body.length;
    if (ctx.body.length > 0) {
      const ct = String(req.headers["content-type"] ?? "");
      if (ct.includes("json")) {
        try {
          record.body = redactJson(JSON.parse(ctx.body.toString("utf8")));
        } catch {
          record.body = "<invalid json>";
        }
      } else if (ct.includes("x-www-form-urlencoded")) {
        record.body = redactJson(Object.fromEntries(new URLSearchParams(ctx.body.toString("utf8"))));
      }
    }

    const fault = opts.faults.take(opts.service, method, path);
    if (fault) {
      record.fault = `${fault.mode}:${fault.id}`;
      for (const [k, v] of Object.entries(fault.headers ?? {})) res.setHeader(k, v);
      if (fault.mode === "drop") {
        // HTTP/2: the stream is reset, the connection (and the other streams on it) stays.
        if (req instanceof Http2ServerRequest) {
          droppedStreams.add(req.stream);
          req.stream.close(h2constants.NGHTTP2_INTERNAL_ERROR);
        }
        else req.socket.destroy();
        return;
      }
      if (fault.mode === "stall") {
        const ac = new AbortController();
        res.on("close", () => ac.abort());
        await opts.faults.waitWhileActive(fault, fault.delay_ms, ac.signal);
        if (res.destroyed) return;
      } else if (fault.mode === "fail") {
        if (opts.checkRequest && opts.checkRequest(ctx)) return;
        const status = fault.status ?? 503;
        if (fault.inflate_bytes !== undefined) {
          const text = JSON.stringify(fault.body ?? { error: { code: "devnet.injected_fault", message: `injected failure (${fault.id})` } });
          ctx.record.status = status;
          const padded = Buffer.from(text + " ".repeat(Math.max(0, fault.inflate_bytes - Buffer.byteLength(text))));
          res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": padded.length, ...fault.headers });
          res.end(padded);
        } else if (fault.body !== undefined) {
          sendJson(ctx, status, fault.body, fault.headers);
        } else {
          opts.onError(ctx, new HttpError(status, "devnet.injected_fault", `injected failure (${fault.id})`));
        }
        return;
      } else {
        ctx.bodyFault = fault;
      }
    }

    if (opts.before && opts.before(ctx) === true) return;
    let pathMatched = false;
    for (const r of opts.routes) {
      const methods = Array.isArray(r.method) ? r.method : [r.method];
      const m = r.pattern.exec(path);
      if (!m) continue;
      pathMatched = true;
      if (!methods.includes(method) && !(method === "HEAD" && methods.includes("GET"))) continue;
      ctx.params = m.slice(1).map((p) => p ?? "");
      await r.handler(ctx);
      return;
    }
    if (pathMatched) throw new HttpError(405, "request.method_not_allowed", `method ${method} is not allowed`);
    throw new HttpError(404, "not_found", "Not Found");
  } catch (e) {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    const err = e instanceof HttpError ? e : new HttpError(500, "internal", `internal error: ${(e as Error)?.message ?? e}`);
    if (!(e instanceof HttpError)) console.error(`devnet ${opts.service}: ${method} ${path}:`, e);
    opts.onError(ctx, err);
  }
}

/** Parses the request body as a JSON object; anything else is a 400 error. */
export function jsonBody(ctx: Ctx): Record<string, unknown> {
  if (ctx.body.length === 0) return {};
  try {
    const v = JSON.parse(ctx.body.toString("utf8"));
    if (v && typeof v === "object" && !Array.isArray(v)) return v as Record<string, unknown>;
  } catch {
    // fall through
  }
  throw new HttpError(400, "request.invalid_json", "request body must be a JSON object");
}

export function bearer(ctx: Ctx): string {
  const h = String(ctx.req.headers.authorization ?? "");
  const m = /^Bearer\s+(\S+)\s*$/i.exec(h);
  return m ? m[1]! : "";
}
