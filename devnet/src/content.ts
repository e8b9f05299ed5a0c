import { closeSync, createReadStream, openSync, readSync, statSync } from "node:fs";
import type { Devnet } from "./devnet.ts";
import { HttpError, sendText, type Ctx, type Fault, type Route, type ServiceOptions } from "./http.ts";

export type RangeAnswer =
  | { kind: "full" }
  | { kind: "partial"; start: number; end: number }
  | { kind: "unsatisfiable" };

/**
 * Interprets a Range header for a resource of `size` bytes. Only single byte ranges are served
 * as 206; a malformed header or several ranges get the whole resource (as HTTP allows).
 */
export function parseRange(header: string | undefined, size: number): RangeAnswer {
  if (!header) return { kind: "full" };
  const m = /^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$/i.exec(header);
  if (!m || (m[1] === "" && m[2] === "")) return { kind: "full" };
  if (m[1] === "") {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return { kind: "unsatisfiable" };
    return { kind: "partial", start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  let end = m[2] === "" ? size - 1 : Number(m[2]);
  if (m[2] !== "" && end < start) return { kind: "full" };
  if (start >= size) return { kind: "unsatisfiable" };
  end = Math.min(end, size - 1);
  return { kind: "partial", start, end };
}

interface Body {
  data?: Buffer;
  file?: string;
  size: number;
  etag: string;
  contentType: string;
}

/** Sends a resource with Range support and the body faults of the control API. */
export function sendResource(ctx: Ctx, body: Body): void {
  const fault = ctx.bodyFault;
  const range = fault?.mode === "ignore_range" ? { kind: "full" as const } : parseRange(ctx.req.headers.range, body.size);
  const headers: Record<string, string | number> = {
    "Content-Type": body.contentType,
    "Accept-Ranges": "bytes",
    ETag: `"${body.etag}"`,
    "Cache-Control": "public, max-age=60",
  };
  // No CORS header, as the network's content host sends none: a page may draw these pictures but
  // not read them back.
  if (range.kind === "unsatisfiable") {
    ctx.record.status = 416;
    ctx.res.writeHead(416, { ...headers, "Content-Range": `bytes */${body.size}`, "Content-Length": 0 });
    ctx.res.end();
    return;
  }
  let start = 0;
  let end = body.size - 1;
  let status = 200;
  if (range.kind === "partial") {
    ({ start, end } = range);
    status = 206;
    headers["Content-Range"] = `bytes ${start}-${end}/${body.size}`;
  }
  const length = Math.max(0, end - start + 1);
  const endless = fault?.mode === "endless_body";
  // An endless answer announces no length: it is chunked and never ends by itself.
  if (!endless) headers["Content-Length"] = length;
  ctx.record.status = status;
  ctx.res.writeHead(status, headers);
  if (ctx.method === "HEAD" || (length === 0 && !endless)) {
    ctx.res.end();
    return;
  }
  if (fault && (fault.mode === "slow_body" || endless)) {
    trickle(ctx, body, start, length, fault);
    return;
  }
  // Body faults: stop after a number of bytes, either closing the connection or holding it open.
  let limit = length;
  if (fault && (fault.mode === "truncate" || fault.mode === "stall_body")) limit = Math.min(length, Math.max(0, fault.after_bytes ?? Math.floor(length / 2)));
  const onCut = () => {
    if (fault?.mode === "stall_body") {
      const ac = new AbortController();
      ctx.res.on("close", () => ac.abort());
      void ctx.faults.waitWhileActive(fault, fault.delay_ms, ac.signal).then(() => ctx.res.destroy());
    } else {
      ctx.res.destroy();
    }
  };
  if (body.data) {
    const slice = body.data.subarray(start, start + limit);
    if (limit === length) ctx.res.end(slice);
    else ctx.res.write(slice, onCut);
    return;
  }
  if (limit === 0) {
    onCut();
    return;
  }
  const stream = createReadStream(body.file!, { start, end: start + limit - 1 });
  stream.on("error", () => ctx.res.destroy());
  if (limit === length) {
    stream.pipe(ctx.res);
  } else {
    stream.pipe(ctx.res, { end: false });
    stream.on("end", onCut);
  }
}

/**
 * The body faults that pace the answer: `slow_body` sends the range at `bytes_per_second`
 * (default 3) and `endless_body` sends it, then filler bytes, for as long as the client reads. Both
 * go on until the connection closes; a removed fault lets a slow answer finish at once and ends an
 * endless one.
 */
function trickle(ctx: Ctx, body: Body, start: number, length: number, fault: Fault): void {
  const fd = body.file !== undefined ? openSync(body.file, "r") : -1;
  const read = (offset: number, n: number): Buffer => {
    if (body.data) return body.data.subarray(start + offset, start + offset + n);
    const buf = Buffer.alloc(n);
    const got = readSync(fd, buf, 0, n, start + offset);
    return buf.subarray(0, got);
  };
  let sent = 0;
  let timer: NodeJS.Timeout | undefined;
  let finished = false;
  const finish = (destroy: boolean) => {
    if (finished) return;
    finished = true;
    if (timer) clearTimeout(timer);
    if (fd >= 0) closeSync(fd);
    if (destroy) ctx.res.destroy();
  };
  ctx.res.on("close", () => finish(false));
  const step = () => {
    timer = undefined;
    if (finished) return;
    if (fault.mode === "slow_body") {
      // A few bytes every quarter second, or one byte at a time under 4 bytes a second, at the rate asked.
      const rate = Math.max(1, fault.bytes_per_second ?? 3);
      const each = Math.max(1, Math.floor(rate / 4));
      const n = fault.cleared ? length - sent : Math.min(length - sent, each);
      const chunk = read(sent, n);
      sent += chunk.length;
      if (sent >= length || chunk.length === 0) {
        ctx.res.end(chunk, () => finish(false));
        return;
      }
      ctx.res.write(chunk);
      timer = setTimeout(step, (1000 * each) / rate);
      return;
    }
    // endless_body
    if (fault.cleared) {
      finish(true);
      return;
    }
    const n = 64 * 1024;
    const chunk = sent < length ? read(sent, Math.min(n, length - sent)) : Buffer.alloc(n, 0x5a);
    sent += chunk.length;
    if (ctx.res.write(chunk)) timer = setTimeout(step, 1);
    else ctx.res.once("drain", step);
  };
  step();
}

function blobBody(d: Devnet, sha: string, contentType = "application/octet-stream"): Body {
  const file = d.fixtures.blobs.pathOf(sha);
  return { file, size: statSync(file).size, etag: sha, contentType };
}

function dataBody(data: Buffer, contentType: string, etag: string): Body {
  return { data, size: data.length, etag, contentType };
}

function routes(d: Devnet): Route[] {
  return [
    { method: "GET", pattern: /^\/health\.txt$/, handler: (ctx) => sendText(ctx, 200, "ok\n") },
    // What a development build's connectivity check asks for the internet.
    {
      method: "GET",
      pattern: /^\/generate_204$/,
      handler: (ctx) => {
        ctx.record.status = 204;
        ctx.res.writeHead(204);
        ctx.res.end();
      },
    },
    {
      method: "GET",
      pattern: /^\/launcher\/manifest\/([^/]+)(\/sig)?$/,
      handler: (ctx) => {
        const pub = d.fixtures.manifests.get(ctx.params[0]!);
        if (!pub) throw new HttpError(404, "not_found", "Not Found");
        const seq = String(pub.manifest.sequence);
        if (ctx.params[1]) sendResource(ctx, dataBody(pub.signature, "application/octet-stream", `sig-${pub.manifest.id}-${seq}`));
        else sendResource(ctx, dataBody(pub.bytes, "application/json", `manifest-${pub.manifest.id}-${seq}`));
      },
    },
    {
      method: "GET",
      pattern: /^\/minecraft\/client\/([^/]+)\/files\/([0-9a-fA-F]{64})$/,
      handler: (ctx) => {
        // Files are addressed by the digest exactly as the manifest writes it (lower case).
        const [code, sha] = ctx.params as [string, string];
        if (!d.fixtures.serverFiles.get(code)?.has(sha) || !d.fixtures.blobs.has(sha)) throw new HttpError(404, "not_found", "Not Found");
        sendResource(ctx, blobBody(d, sha));
      },
    },
    {
      method: "GET",
      pattern: /^\/minecraft\/client\/([^/]+)\/(bootstrap\/[^/]+\.zip)$/,
      handler: (ctx) => {
        const sha = d.fixtures.bootstraps.get(`${ctx.params[0]}/${ctx.params[1]}`);
        if (!sha) throw new HttpError(404, "not_found", "Not Found");
        sendResource(ctx, blobBody(d, sha, "application/zip"));
      },
    },
    {
      method: "GET",
      pattern: /^\/launcher\/static\/(bg_\d+\.png)$/,
      handler: (ctx) => {
        const png = d.fixtures.statics.get(ctx.path);
        if (!png) throw new HttpError(404, "not_found", "Not Found");
        sendResource(ctx, dataBody(png, "image/png", ctx.params[0]!));
      },
    },
    {
      method: "GET",
      pattern: /^\/minecraft\/textures\/([^/]+)\/skin\.png$/,
      handler: (ctx) => {
        const id = ctx.params[0]!.toLowerCase();
        if (id === "default") {
          sendResource(ctx, dataBody(d.fixtures.statics.get("/minecraft/textures/default/skin.png")!, "image/png", "skin-default"));
          return;
        }
        const a = [...d.accounts.values()].find((x) => x.uuid === id && x.hasSkin);
        if (!a) throw new HttpError(404, "not_found", "Not Found");
        sendResource(ctx, dataBody(d.fixtures.skinFor(a.uuid), "image/png", `skin-${a.uuid}`));
      },
    },
    {
      method: "GET",
      pattern: /^\/launcher\/releases\/.+$/,
      handler: (ctx) => {
        const sha = d.releaseArtifacts.get(ctx.path);
        if (!sha) throw new HttpError(404, "not_found", "Not Found");
        sendResource(ctx, blobBody(d, sha, "application/vnd.microsoft.portable-executable"));
      },
    },
  ];
}

export function contentService(d: Devnet): ServiceOptions {
  return {
    service: "content",
    routes: routes(d),
    recorder: d.recorder,
    faults: d.faults,
    onError: (ctx, err) => sendText(ctx, err.status, `${err.status === 404 ? "Not Found" : err.message}\n`),
  };
}
