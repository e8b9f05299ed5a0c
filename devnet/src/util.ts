import { createCipheriv, createHash, randomBytes, timingSafeEqual } from "node:crypto";

export function sha256(data: string | Uint8Array): Buffer {
  return createHash("sha256").update(data).digest();
}

export function sha256Hex(data: string | Uint8Array): string {
  return createHash("sha256").update(data).digest("hex");
}

export function b64url(data: Uint8Array): string {
  return Buffer.from(data).toString("base64url");
}

/** Decodes URL-safe base64 with or without padding; returns null for anything else. */
export function fromB64url(text: string): Buffer | null {
  const t = text.trim().replace(/=+$/, "");
  if (!/^[A-Za-z0-9_-]*$/.test(t)) return null;
  return Buffer.from(t, "base64url");
}

/** Decodes standard base64 with or without padding; returns null for anything else. */
export function fromB64std(text: string): Buffer | null {
  const t = text.trim().replace(/=+$/, "");
  if (t === "" || !/^[A-Za-z0-9+/]*$/.test(t) || t.length % 4 === 1) return null;
  return Buffer.from(t, "base64");
}

export function randomToken(prefix: string, bytes = 32): string {
  return prefix + b64url(randomBytes(bytes));
}

export function randomHex(bytes = 8): string {
  return randomBytes(bytes).toString("hex");
}

export function safeEqual(a: string, b: string): boolean {
  const ab = Buffer.from(a);
  const bb = Buffer.from(b);
  return ab.length === bb.length && timingSafeEqual(ab, bb);
}

/**
 * Deterministic byte stream: AES-128-CTR keystream keyed by the SHA-256 of the seed. Used for
 * fixture content so that every start produces the same bytes and therefore the same digests.
 */
export function deterministicBytes(seed: string, size: number): Buffer {
  const key = sha256("tavrolin-devnet-fixture\n" + seed).subarray(0, 16);
  const cipher = createCipheriv("aes-128-ctr", key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(Buffer.alloc(size)), cipher.final()]);
}

/** Small deterministic PRNG (mulberry32) seeded from a string, for fixture layout choices. */
export function seededRandom(seed: string): () => number {
  let a = sha256(seed).readUInt32LE(0);
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}
