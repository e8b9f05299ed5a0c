import { createPublicKey, verify, type KeyObject } from "node:crypto";
import type { IncomingHttpHeaders } from "node:http";
import { fromB64std, sha256, sha256Hex } from "./util.ts";

/** Maximum distance between a proof's timestamp and the devnet's clock. */
export const PROOF_MAX_SKEW_SECONDS = 300;

export type ProofResult =
  | { status: "absent" }
  | { status: "invalid"; reason: string }
  | {
      status: "valid";
      keyId: string;
      keyType: string;
      trust: string;
      rotation: { status: "none" } | { status: "valid"; previousKeyId: string; previousKeyType: string } | { status: "invalid"; reason: string };
    };

const TRUST_BY_TYPE: Record<string, string> = {
  "tpm-p256": "hardware",
  "cng-software-p256-machine": "os_protected",
  "cng-software-p256-user": "os_protected",
  "dpapi-ed25519": "os_protected",
};

export function trustForKeyType(keyType: string): string {
  return TRUST_BY_TYPE[keyType] ?? "software";
}

function header(h: IncomingHttpHeaders, name: string): string {
  const v = h[name.toLowerCase()];
  return (Array.isArray(v) ? v[0] : v) ?? "";
}

/** Remembers nonces for the skew window so that a captured proof cannot be replayed. */
export class NonceCache {
  private seen = new Map<string, number>();
  /** Returns false when the nonce was already used within the window. */
  use(keyId: string, nonce: string, now: number): boolean {
    if (this.seen.size > 10_000) {
      for (const [k, exp] of this.seen) if (exp < now) this.seen.delete(k);
    }
    const k = `${keyId}\n${nonce}`;
    const exp = this.seen.get(k);
    if (exp !== undefined && exp >= now) return false;
    this.seen.set(k, now + 2 * PROOF_MAX_SKEW_SECONDS);
    return true;
  }
}

/**
 * Signature check of a device key. P-256 keys sign the SHA-256 digest of the text with ECDSA
 * (DER signature), which is ECDSA-with-SHA-256 over the text; the legacy Ed25519 key signs the
 * 32 digest bytes themselves.
 */
function verifyDeviceSignature(key: KeyObject, text: string, signature: Buffer): boolean {
  try {
    if (key.asymmetricKeyType === "ed25519") return verify(null, sha256(text), key, signature);
    if (key.asymmetricKeyType === "ec") return verify("sha256", Buffer.from(text), { key, dsaEncoding: "der" }, signature);
  } catch {
    return false;
  }
  return false;
}

function parseKey(der: Buffer): KeyObject | null {
  try {
    const key = createPublicKey({ key: der, format: "der", type: "spki" });
    if (key.asymmetricKeyType === "ed25519") return key;
    if (key.asymmetricKeyType === "ec" && key.asymmetricKeyDetails?.namedCurve === "prime256v1") return key;
    return null;
  } catch {
    return null;
  }
}

export function proofText(method: string, path: string, timestamp: string, nonce: string, h: IncomingHttpHeaders): string {
  return [
    "TAVROLIN-DEVICE-PROOF-V1",
    method.trim().toUpperCase(),
    path,
    timestamp,
    nonce,
    header(h, "X-Tavrolin-HWID"),
    header(h, "X-Tavrolin-Device-Install"),
    header(h, "X-Tavrolin-Device-Machine"),
    header(h, "X-Tavrolin-Device-Volume"),
  ].join("\n") + "\n";
}

/**
 * Checks the device-proof headers of one request. `path` is the decoded URL path without the
 * query, as the launcher signs it. A request without any proof header is "absent".
 */
export function verifyDeviceProof(h: IncomingHttpHeaders, method: string, path: string, now: number, nonces: NonceCache): ProofResult {
  const present = Object.keys(h).some((k) => k.startsWith("x-tavrolin-device-"));
  if (!present) return { status: "absent" };
  const bad = (reason: string): ProofResult => ({ status: "invalid", reason });

  if (header(h, "X-Tavrolin-Device-Proof-Version") !== "1") return bad("unsupported proof version");
  const keyId = header(h, "X-Tavrolin-Device-Key-ID");
  const keyType = header(h, "X-Tavrolin-Device-Key-Type");
  const trust = header(h, "X-Tavrolin-Device-Trust");
  const pubText = header(h, "X-Tavrolin-Device-Public-Key");
  const ts = header(h, "X-Tavrolin-Device-Timestamp");
  const nonce = header(h, "X-Tavrolin-Device-Nonce");
  const sigText = header(h, "X-Tavrolin-Device-Signature");
  if (!keyId || !keyType || !trust || !pubText || !ts || !nonce || !sigText) return bad("incomplete proof headers");

  const der = fromB64std(pubText);
  if (!der) return bad("public key is not base64");
  if (sha256Hex(der) !== keyId) return bad("key id does not match public key");
  if (trustForKeyType(keyType) !== trust) return bad("trust does not match key type");
  const key = parseKey(der);
  if (!key) return bad("unsupported public key");
  if (keyType.endsWith("p256") && key.asymmetricKeyType !== "ec") return bad("key type does not match public key");
  if (keyType.endsWith("ed25519") && key.asymmetricKeyType !== "ed25519") return bad("key type does not match public key");
  if (!/^\d{1,12}$/.test(ts)) return bad("timestamp is not decimal seconds");
  if (Math.abs(Number(ts) - now) > PROOF_MAX_SKEW_SECONDS) return bad("timestamp outside allowed clock skew");
  if (!/^[A-Za-z0-9_-]{16,64}$/.test(nonce)) return bad("nonce is malformed");
  const sig = fromB64std(sigText);
  if (!sig) return bad("signature is not base64");
  if (!verifyDeviceSignature(key, proofText(method, path, ts, nonce, h), sig)) return bad("signature does not verify");
  if (!nonces.use(keyId, nonce, now)) return bad("nonce was already used");

  return { status: "valid", keyId, keyType, trust, rotation: verifyRotation(h, keyId, keyType, ts, nonce) };
}

function verifyRotation(h: IncomingHttpHeaders, keyId: string, keyType: string, ts: string, nonce: string) {
  const prevId = header(h, "X-Tavrolin-Device-Rotation-Previous-Key-ID");
  const prevType = header(h, "X-Tavrolin-Device-Rotation-Previous-Key-Type");
  const prevPub = header(h, "X-Tavrolin-Device-Rotation-Previous-Public-Key");
  const sigText = header(h, "X-Tavrolin-Device-Rotation-Signature");
  if (!prevId && !prevType && !prevPub && !sigText) return { status: "none" as const };
  const bad = (reason: string) => ({ status: "invalid" as const, reason });
  if (!prevId || !prevType || !prevPub || !sigText) return bad("incomplete rotation headers");
  const der = fromB64std(prevPub);
  if (!der || sha256Hex(der) !== prevId) return bad("previous key id does not match previous public key");
  const key = parseKey(der);
  const sig = fromB64std(sigText);
  if (!key || !sig) return bad("previous key or rotation signature malformed");
  const text = ["TAVROLIN-DEVICE-ROTATION-V1", prevId.trim().toLowerCase(), keyId.trim().toLowerCase(), keyType.trim().toLowerCase(), ts, nonce].join("\n") + "\n";
  if (!verifyDeviceSignature(key, text, sig)) return bad("rotation signature does not verify");
  return { status: "valid" as const, previousKeyId: prevId, previousKeyType: prevType };
}
