import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createPublicKey, verify } from "node:crypto";
import { pkceChallenge, validVerifier } from "../src/auth.ts";
import { parseRange } from "../src/content.ts";
import { NonceCache, verifyDeviceProof } from "../src/proof.ts";
import { KEYS_DIR, loadReleaseKeys, loadSigningKey, signDetached, signRelease } from "../src/signing.ts";
import { totpCode, verifyTotp } from "../src/totp.ts";
import { validateAuthorizeRequest } from "../src/signin.ts";
import { buildZip } from "../src/zip.ts";
import { mergePatch } from "../src/devnet.ts";
import { DeviceKey, unzip } from "./helpers.ts";

describe("signing with the development key", () => {
  const keys = loadReleaseKeys();

  test("detached signature verifies with openssl and the committed public key, and not for other bytes", () => {
    const dir = mkdtempSync(path.join(tmpdir(), "devnet-sig-"));
    const doc = Buffer.from('{\n  "schemaVersion": 3\n}\n');
    writeFileSync(path.join(dir, "m.json"), doc);
    writeFileSync(path.join(dir, "m.sig"), signDetached(keys, doc));
    writeFileSync(path.join(dir, "other.json"), Buffer.concat([doc, Buffer.from(" ")]));
    const run = (file: string) =>
      execFileSync("openssl", ["pkeyutl", "-verify", "-pubin", "-inkey", path.join(KEYS_DIR, "release-dev.pub.pem"), "-rawin", "-in", path.join(dir, file), "-sigfile", path.join(dir, "m.sig")], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    assert.match(run("m.json"), /Signature Verified Successfully/);
    assert.throws(() => run("other.json"));
  });

  test("a signing key from a file: signatures verify with its public half only; a key of another kind is refused", () => {
    const dir = mkdtempSync(path.join(tmpdir(), "devnet-key-"));
    const keyFile = path.join(dir, "k.pem");
    execFileSync("openssl", ["genpkey", "-algorithm", "ed25519", "-out", keyFile]);
    const own = loadSigningKey(keyFile);
    const sig = signDetached(own, Buffer.from("x"));
    assert.ok(verify(null, Buffer.from("x"), createPublicKey(own.publicPem), sig));
    assert.ok(!verify(null, Buffer.from("x"), createPublicKey(keys.publicPem), sig));
    const ecFile = path.join(dir, "ec.pem");
    execFileSync("openssl", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ecFile]);
    assert.throws(() => loadSigningKey(ecFile), /Ed25519/);
  });

  test("signature is the raw 64-byte Ed25519 form", () => {
    assert.equal(signDetached(keys, Buffer.from("x")).length, 64);
  });

  test("release document: payload is base64url JSON, signature covers its exact bytes, repeated fields agree", () => {
    const release = { schemaVersion: 1 as const, kind: "tavrolin.launcher.release" as const, channel: "stable", version: "1.0.32", sequence: 4, publishedAt: "2025-01-05T00:00:00Z", url: "https://cdn.example/launcher/x.exe", sha256: "ab".repeat(32), size: 10 };
    const { document, payloadDigest } = signRelease(keys, release);
    assert.doesNotMatch(document.signed_payload + document.signature, /[+/=]/);
    const payload = Buffer.from(document.signed_payload, "base64url");
    assert.deepEqual(JSON.parse(payload.toString()), release);
    assert.ok(verify(null, payload, createPublicKey(keys.publicPem), Buffer.from(document.signature, "base64url")));
    assert.equal(payloadDigest.length, 64);
    for (const k of ["version", "url", "sha256", "size", "channel", "sequence"] as const) assert.equal(document[k], release[k]);
    assert.deepEqual(Object.keys(document).sort(), ["channel", "published_at", "sequence", "sha256", "signature", "signature_algorithm", "signed_payload", "size", "url", "version"]);
  });
});

describe("PKCE and authorisation requests", () => {
  test("S256 challenge matches the RFC 7636 example", () => {
    assert.equal(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  });

  test("verifier syntax", () => {
    for (const [v, ok] of [["a".repeat(43), true], ["a".repeat(42), false], ["a".repeat(129), false], ["a".repeat(42) + "+", false], ["A-._~".repeat(9), true]] as const) {
      assert.equal(validVerifier(v), ok, v);
    }
  });

  const good = {
    client_id: "launcher",
    code_challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    code_challenge_method: "S256",
    redirect_uri: "http://127.0.0.1:53123/callback",
    scope: "openid profile",
    state: "s".repeat(43),
  };
  const cases: [string, Record<string, string>, string | null][] = [
    ["launcher request", {}, null],
    ["remember flag", { remember: "true" }, null],
    ["other client", { client_id: "web" }, "unknown client_id"],
    ["plain method", { code_challenge_method: "plain" }, "code_challenge_method must be S256"],
    ["short challenge", { code_challenge: "abc" }, "code_challenge must be 43 characters of base64url"],
    ["remote redirect", { redirect_uri: "http://evil.example:53123/callback" }, "redirect_uri must be http://127.0.0.1:<port>/callback"],
    ["https redirect", { redirect_uri: "https://127.0.0.1:53123/callback" }, "redirect_uri must be http://127.0.0.1:<port>/callback"],
    ["no port", { redirect_uri: "http://127.0.0.1/callback" }, "redirect_uri must be http://127.0.0.1:<port>/callback"],
    ["other path", { redirect_uri: "http://127.0.0.1:53123/cb" }, "redirect_uri must be http://127.0.0.1:<port>/callback"],
    ["query in redirect", { redirect_uri: "http://127.0.0.1:53123/callback?x=1" }, "redirect_uri must be http://127.0.0.1:<port>/callback"],
    ["missing state", { state: "" }, "state is required"],
    ["token response type", { response_type: "token" }, "response_type must be code"],
  ];
  for (const [name, patch, error] of cases) {
    test(`authorize: ${name}`, () => {
      const v = validateAuthorizeRequest(new URLSearchParams({ ...good, ...patch }));
      if (error === null) {
        assert.ok(v.ok);
        if (v.ok) assert.equal(v.req.remember, patch.remember === "true");
      } else {
        assert.deepEqual(v, { ok: false, error });
      }
    });
  }
});

describe("device proof verification", () => {
  const now = Math.floor(Date.now() / 1000);
  const path_ = "/api/v1/users/me";
  const p256 = new DeviceKey();
  const legacy = new DeviceKey("dpapi-ed25519", "os_protected", "ed25519");
  const tpm = new DeviceKey("tpm-p256", "hardware");

  const check = (h: Record<string, string>, method = "GET", p = path_, nonces = new NonceCache()) => {
    const lower = Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
    return verifyDeviceProof(lower, method, p, now, nonces);
  };

  test("valid proofs of P-256 and legacy Ed25519 keys, with and without a hardware identifier", () => {
    for (const [key, hwid] of [[p256, ""], [legacy, ""], [tpm, "ab".repeat(32)]] as const) {
      const r = check(key.headers("get", path_, { timestamp: now, hwid }));
      assert.equal(r.status, "valid", `${key.keyType}`);
      if (r.status === "valid") assert.equal(r.keyId, key.keyId);
    }
  });

  test("no device headers at all is absent, not invalid", () => {
    assert.deepEqual(check({ "X-Tavrolin-Client": "launcher" }), { status: "absent" });
  });

  const invalid: [string, () => Record<string, string>, string, string?][] = [
    ["other path", () => p256.headers("GET", "/api/v1/servers/public", { timestamp: now }), "signature does not verify"],
    ["other method", () => p256.headers("POST", path_, { timestamp: now }), "signature does not verify"],
    ["timestamp too old", () => p256.headers("GET", path_, { timestamp: now - 301 }), "timestamp outside allowed clock skew"],
    ["changed hardware identifier", () => ({ ...p256.headers("GET", path_, { timestamp: now, hwid: "aa" }), "X-Tavrolin-HWID": "bb" }), "signature does not verify"],
    ["key id of another key", () => ({ ...p256.headers("GET", path_, { timestamp: now }), "X-Tavrolin-Device-Key-ID": legacy.keyId }), "key id does not match public key"],
    ["trust that does not fit the key type", () => ({ ...tpm.headers("GET", path_, { timestamp: now }), "X-Tavrolin-Device-Trust": "software" }), "trust does not match key type"],
    ["missing signature", () => { const h = p256.headers("GET", path_, { timestamp: now }); delete h["X-Tavrolin-Device-Signature"]; return h; }, "incomplete proof headers"],
    ["proof version 2", () => ({ ...p256.headers("GET", path_, { timestamp: now }), "X-Tavrolin-Device-Proof-Version": "2" }), "unsupported proof version"],
  ];
  for (const [name, headers, reason] of invalid) {
    test(`invalid proof: ${name}`, () => assert.deepEqual(check(headers()), { status: "invalid", reason }));
  }

  test("a nonce is accepted once", () => {
    const nonces = new NonceCache();
    const h = p256.headers("GET", path_, { timestamp: now });
    assert.equal(check(h, "GET", path_, nonces).status, "valid");
    assert.deepEqual(check(h, "GET", path_, nonces), { status: "invalid", reason: "nonce was already used" });
  });

  test("rotation proof signed by the previous key is recognised; a forged one is not", () => {
    const r = check(p256.headers("GET", path_, { timestamp: now, previous: legacy }));
    assert.equal(r.status === "valid" && r.rotation.status, "valid");
    const forged = { ...p256.headers("GET", path_, { timestamp: now, previous: legacy }), "X-Tavrolin-Device-Rotation-Signature": legacy.signText("other").toString("base64").replace(/=+$/, "") };
    const f = check(forged);
    assert.equal(f.status === "valid" && f.rotation.status, "invalid");
  });
});

describe("Range answers", () => {
  const size = 1000;
  const cases: [string | undefined, ReturnType<typeof parseRange>][] = [
    [undefined, { kind: "full" }],
    ["bytes=0-99", { kind: "partial", start: 0, end: 99 }],
    ["bytes=900-", { kind: "partial", start: 900, end: 999 }],
    ["bytes=990-5000", { kind: "partial", start: 990, end: 999 }],
    ["bytes=-10", { kind: "partial", start: 990, end: 999 }],
    ["bytes=1000-", { kind: "unsatisfiable" }],
    ["bytes=-0", { kind: "unsatisfiable" }],
    ["bytes=5-3", { kind: "full" }],
    ["bytes=0-1,5-9", { kind: "full" }],
    ["items=0-9", { kind: "full" }],
  ];
  for (const [header, want] of cases) test(`Range ${header}`, () => assert.deepEqual(parseRange(header, size), want));
});

describe("one-time codes", () => {
  // RFC 6238 SHA-1 secret "12345678901234567890"; 6-digit truncation of the 8-digit vectors.
  const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  test("RFC 6238 vectors", () => {
    for (const [t, code] of [[59, "287082"], [1111111109, "081804"], [2000000000, "279037"]] as const) assert.equal(totpCode(secret, t * 1000), code);
  });
  test("accepts one step of drift, refuses two", () => {
    const at = 1111111109_000;
    assert.ok(verifyTotp(secret, totpCode(secret, at - 30_000), at));
    assert.ok(!verifyTotp(secret, totpCode(secret, at - 60_000), at));
    assert.ok(!verifyTotp(secret, "12345", at));
  });
});

describe("zip writer", () => {
  test("entries keep content and Unix modes, executable bit included", () => {
    const big = Buffer.alloc(5000, "a");
    const zip = buildZip([{ name: "bin/" }, { name: "bin/java", data: Buffer.from("#!/bin/sh\n"), mode: 0o755 }, { name: "big.txt", data: big }, { name: "empty" }]);
    const entries = unzip(zip);
    assert.deepEqual(entries.map((e) => [e.name, e.mode.toString(8)]), [["bin/", "755"], ["bin/java", "755"], ["big.txt", "644"], ["empty", "644"]]);
    assert.equal(entries[1]!.data.toString(), "#!/bin/sh\n");
    assert.ok(entries[2]!.data.equals(big));
    assert.ok(zip.length < 1000, "compressible data is deflated");
  });
  test("the system unzip accepts the archive", () => {
    const dir = mkdtempSync(path.join(tmpdir(), "devnet-zip-"));
    writeFileSync(path.join(dir, "a.zip"), buildZip([{ name: "x/y.txt", data: Buffer.from("hi") }]));
    assert.match(execFileSync("unzip", ["-t", path.join(dir, "a.zip")], { encoding: "utf8" }), /No errors detected/);
  });
});

test("capability patches merge, replace and delete keys", () => {
  assert.deepEqual(mergePatch({ a: { b: 1, c: 2 }, d: 1 }, { a: { b: 3, c: null }, e: [1] }), { a: { b: 3 }, d: 1, e: [1] });
});
