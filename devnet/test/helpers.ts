import { generateKeyPairSync, randomBytes, sign, createHash, type KeyObject } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { inflateRawSync } from "node:zlib";
import { Devnet } from "../src/devnet.ts";

export async function startDevnet(overrides: Partial<ConstructorParameters<typeof Devnet>[0]> = {}): Promise<{ devnet: Devnet; close: () => Promise<void> }> {
  const dataDir = mkdtempSync(path.join(tmpdir(), "devnet-test-"));
  const devnet = new Devnet({
    ports: { api: 0, content: 0, signin: 0, account: 0, site: 0, control: 0 },
    dataDir,
    fixture: "small",
    controlToken: "test-control-token",
    acceptRotation: false,
    launcherVersion: "1.0.31",
    releaseChannel: "stable",
    accessTtlSeconds: 900,
    renewAfterSeconds: 30,
    launchExpiresSeconds: 120,
    ...overrides,
  });
  await devnet.start();
  trusted.push(devnet.certificates!.ca);
  return {
    devnet,
    close: async () => {
      await devnet.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface Answer {
  status: number;
  headers: Headers;
  json: any;
  bytes: Buffer;
}

/** The certificate authorities of the devnets these tests started: the only ones `call` trusts. */
const trusted: Buffer[] = [];

/** One HTTP/1.1 request (HTTPS trusting the started devnets); redirects are not followed and the
 * body comes back as sent, never decoded. */
function send(url: string, method: string, headers: Record<string, string>, body?: string): Promise<{ status: number; headers: Headers; bytes: Buffer }> {
  return new Promise((resolve, reject) => {
    const options = { method, agent: false as const, headers: body === undefined ? headers : { ...headers, "content-length": String(Buffer.byteLength(body)) } };
    const req = url.startsWith("https:") ? httpsRequest(url, { ...options, ca: trusted }) : httpRequest(url, options);
    req.on("response", (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(", ") : v);
        resolve({ status: res.statusCode ?? 0, headers: h, bytes: Buffer.concat(chunks) });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

export async function call(url: string, init: { method?: string; body?: unknown; token?: string; headers?: Record<string, string>; form?: Record<string, string> } = {}): Promise<Answer> {
  const headers: Record<string, string> = { ...(init.headers ?? {}) };
  let body: string | undefined;
  if (init.form) {
    headers["content-type"] = "application/x-www-form-urlencoded";
    body = new URLSearchParams(init.form).toString();
  } else if (init.body !== undefined) {
    headers["content-type"] = "application/json";
    body = JSON.stringify(init.body);
  }
  if (init.token) headers.authorization = `Bearer ${init.token}`;
  const res = await send(url, init.method ?? (body !== undefined ? "POST" : "GET"), headers, body);
  const bytes = res.bytes;
  let json: any;
  try {
    json = JSON.parse(bytes.toString("utf8"));
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, json, bytes };
}

/** A launcher-side device key and the proof headers it puts on a request. */
export class DeviceKey {
  readonly privateKey: KeyObject;
  readonly der: Buffer;
  constructor(
    readonly keyType = "cng-software-p256-user",
    readonly trust = "os_protected",
    kind: "p256" | "ed25519" = "p256",
  ) {
    const pair = kind === "p256" ? generateKeyPairSync("ec", { namedCurve: "P-256" }) : generateKeyPairSync("ed25519");
    this.privateKey = pair.privateKey;
    this.der = pair.publicKey.export({ format: "der", type: "spki" });
  }
  get keyId(): string {
    return createHash("sha256").update(this.der).digest("hex");
  }
  signText(text: string): Buffer {
    const digest = createHash("sha256").update(text).digest();
    return this.privateKey.asymmetricKeyType === "ed25519" ? sign(null, digest, this.privateKey) : sign("sha256", Buffer.from(text), { key: this.privateKey, dsaEncoding: "der" });
  }
  headers(method: string, path: string, o: { timestamp?: number; nonce?: string; hwid?: string; previous?: DeviceKey } = {}): Record<string, string> {
    const ts = String(o.timestamp ?? Math.floor(Date.now() / 1000));
    const nonce = o.nonce ?? randomBytes(18).toString("base64url");
    const hwid = o.hwid ?? "";
    const text = ["TAVROLIN-DEVICE-PROOF-V1", method.toUpperCase(), path, ts, nonce, hwid, "", "", ""].join("\n") + "\n";
    const b64 = (b: Buffer) => b.toString("base64").replace(/=+$/, "");
    const h: Record<string, string> = {
      "X-Tavrolin-Device-Proof-Version": "1",
      "X-Tavrolin-Device-Key-ID": this.keyId,
      "X-Tavrolin-Device-Key-Type": this.keyType,
      "X-Tavrolin-Device-Trust": this.trust,
      "X-Tavrolin-Device-Public-Key": b64(this.der),
      "X-Tavrolin-Device-Timestamp": ts,
      "X-Tavrolin-Device-Nonce": nonce,
      "X-Tavrolin-Device-Signature": b64(this.signText(text)),
    };
    if (hwid) h["X-Tavrolin-HWID"] = hwid;
    if (o.previous) {
      const rot = ["TAVROLIN-DEVICE-ROTATION-V1", o.previous.keyId, this.keyId, this.keyType, ts, nonce].join("\n") + "\n";
      h["X-Tavrolin-Device-Rotation-Previous-Key-ID"] = o.previous.keyId;
      h["X-Tavrolin-Device-Rotation-Previous-Key-Type"] = o.previous.keyType;
      h["X-Tavrolin-Device-Rotation-Previous-Public-Key"] = b64(o.previous.der);
      h["X-Tavrolin-Device-Rotation-Signature"] = b64(o.previous.signText(rot));
    }
    return h;
  }
}

export interface UnzippedEntry {
  name: string;
  mode: number;
  data: Buffer;
}

/** Minimal reader of the central directory, independent of the writer under test. */
export function unzip(buf: Buffer): UnzippedEntry[] {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (eocd < 0) throw new Error("no end of central directory");
  const count = buf.readUInt16LE(eocd + 10);
  let p = buf.readUInt32LE(eocd + 16);
  const out: UnzippedEntry[] = [];
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(p) !== 0x02014b50) throw new Error("bad central directory entry");
    const method = buf.readUInt16LE(p + 10);
    const csize = buf.readUInt32LE(p + 20);
    const nameLen = buf.readUInt16LE(p + 28);
    const extraLen = buf.readUInt16LE(p + 30);
    const commentLen = buf.readUInt16LE(p + 32);
    const ext = buf.readUInt32LE(p + 38);
    const local = buf.readUInt32LE(p + 42);
    const name = buf.subarray(p + 46, p + 46 + nameLen).toString("utf8");
    const lnameLen = buf.readUInt16LE(local + 26);
    const lextra = buf.readUInt16LE(local + 28);
    const raw = buf.subarray(local + 30 + lnameLen + lextra, local + 30 + lnameLen + lextra + csize);
    out.push({ name, mode: (ext >>> 16) & 0o7777, data: method === 8 ? inflateRawSync(raw) : Buffer.from(raw) });
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}
