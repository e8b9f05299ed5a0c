import { createPrivateKey, createPublicKey, generateKeyPairSync, KeyObject, sign, verify } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { b64url, sha256Hex } from "./util.ts";

export const KEYS_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "keys");

export interface ReleaseKeys {
  privateKey: KeyObject;
  publicKey: KeyObject;
  publicPem: string;
}

/** Loads the committed development Ed25519 key pair and checks that both halves belong together. */
export function loadReleaseKeys(dir = KEYS_DIR): ReleaseKeys {
  const privateKey = createPrivateKey(readFileSync(path.join(dir, "release-dev.key.pem")));
  const publicPem = readFileSync(path.join(dir, "release-dev.pub.pem"), "utf8");
  const publicKey = createPublicKey(publicPem);
  if (privateKey.asymmetricKeyType !== "ed25519" || publicKey.asymmetricKeyType !== "ed25519") {
    throw new Error("development release key must be Ed25519");
  }
  const probe = Buffer.from("tavrolin-devnet-key-check");
  if (!verify(null, probe, publicKey, sign(null, probe, privateKey))) {
    throw new Error("development release key halves do not match");
  }
  return { privateKey, publicKey, publicPem };
}

/** An Ed25519 key pair from a private key's PEM file: the key a test build of the launcher was
 * given as its release key, so that the network's manifests and releases are signed for it. */
export function loadSigningKey(file: string): ReleaseKeys {
  const privateKey = createPrivateKey(readFileSync(file));
  if (privateKey.asymmetricKeyType !== "ed25519") throw new Error(`${file}: the signing key must be an Ed25519 private key`);
  const publicKey = createPublicKey(privateKey);
  return { privateKey, publicKey, publicPem: publicKey.export({ format: "pem", type: "spki" }).toString() };
}

/** A fresh Ed25519 key pair that no launcher trusts: what a forged release would be signed with. */
export function otherReleaseKeys(): ReleaseKeys {
  const { privateKey, publicKey } = generateKeyPairSync("ed25519");
  return { privateKey, publicKey, publicPem: publicKey.export({ format: "pem", type: "spki" }).toString() };
}

/** Raw 64-byte Ed25519 signature (pure Ed25519, no pre-hashing) over the exact bytes. */
export function signDetached(keys: ReleaseKeys, data: Uint8Array): Buffer {
  return sign(null, data, keys.privateKey);
}

export interface LauncherRelease {
  schemaVersion: 1;
  kind: "tavrolin.launcher.release";
  channel: string;
  version: string;
  sequence: number;
  publishedAt: string;
  url: string;
  sha256: string;
  size: number;
}

export interface SignedReleaseDocument {
  version: string;
  url: string;
  sha256: string;
  size: number;
  channel: string;
  sequence: number;
  published_at: string;
  signed_payload: string;
  signature: string;
  signature_algorithm: "Ed25519";
}

/** Builds the signed launcher release document: payload bytes in base64url, signature over them. */
export function signRelease(keys: ReleaseKeys, release: LauncherRelease): { document: SignedReleaseDocument; payloadDigest: string } {
  const payload = Buffer.from(JSON.stringify(release), "utf8");
  const signature = signDetached(keys, payload);
  return {
    payloadDigest: sha256Hex(payload),
    document: {
      version: release.version,
      url: release.url,
      sha256: release.sha256,
      size: release.size,
      channel: release.channel,
      sequence: release.sequence,
      published_at: release.publishedAt,
      signed_payload: b64url(payload),
      signature: b64url(signature),
      signature_algorithm: "Ed25519",
    },
  };
}
