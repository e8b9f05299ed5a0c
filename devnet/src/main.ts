import { chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { DEFAULT_PORTS, Devnet, type DevnetConfig } from "./devnet.ts";

const USAGE = `Usage:
  npm start -- [options]                       start every devnet service
  npm start -- publish-manifest <server> [--sequence N] [--auth-mode MODE] [--variant TEXT] [--bad-signature]
                                               publish a new signed manifest on a running devnet
  npm start -- publish-release <version> [--channel C] [--sequence N] [--artifact FILE]
                                               publish a signed launcher release on a running devnet

Options:
  --api-port N          service API (default ${DEFAULT_PORTS.api}; path /api/v1)
  --content-port N      content network (default ${DEFAULT_PORTS.content})
  --signin-port N       sign-in site (default ${DEFAULT_PORTS.signin})
  --account-port N      account site (default ${DEFAULT_PORTS.account})
  --site-port N         public site (default ${DEFAULT_PORTS.site})
  --control-port N      control API for tests (default ${DEFAULT_PORTS.control})
  --free-ports          every service on a port the system chooses (the ready file names them);
                        a port given with its own option still wins
  --data-dir DIR        generated files (default devnet/data)
  --fixture small|large client of the "main" server (default small; large is for benchmarks)
  --control-token TEXT  control API token (default: $TAVROLIN_DEVNET_CONTROL_TOKEN, else random)
  --ready-file FILE     write a JSON readiness record (urls, pid, control token) once listening
  --accept-rotation     confirm device key rotations (X-Tavrolin-Device-Rotation-Accepted: 1)
  --require-proof       refuse API requests without a device proof (401 device_proof.required)
  --bind-device         accept a sign-in's tokens only with a proof of the key it was made with
  --require-client-headers  refuse API requests without the launcher identification headers (400)
  --launcher-version V  version of the launcher release published at start (default 1.0.31)
  --launcher-artifact FILE  a build of the launcher to publish at start as that version; without
                        one no release is published at start
  --signing-key FILE    sign manifests and releases with this Ed25519 private key (PEM) instead of
                        the development key: the key a test build was given as its release key
  --release-channel C   channel named in the capability document (default stable)
  --release-url-origin O  origin written into release artefact URLs (default: the content network)
  --access-ttl S        access token lifetime in seconds (default 900)
  --renew-after S       renew_after_seconds of game launch sessions (default 30)
  --launch-expires S    expires_in_seconds of game launch sessions (default 120)
  --content-latency MS  also serve the content network this many milliseconds of round trip away
                        (content_far_url in the ready file; for benchmarks)
  -h, --help`;

const DEVNET_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function port(v: string | undefined, def: number, name: string): number {
  if (v === undefined) return def;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--${name} must be a port number`);
  return n;
}

function seconds(v: string | undefined, def: number, name: string): number {
  if (v === undefined) return def;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 1) throw new Error(`--${name} must be a positive whole number of seconds`);
  return n;
}

function milliseconds(v: string): number {
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 10_000) throw new Error("--content-latency must be 0 to 10000 milliseconds");
  return n;
}

async function control(readyFile: string | undefined, method: string, p: string, body: unknown): Promise<void> {
  const file = readyFile ?? path.join(DEVNET_DIR, "data", "ready.json");
  const ready = JSON.parse(readFileSync(file, "utf8"));
  const data = Buffer.from(JSON.stringify(body));
  const { status, text } = await new Promise<{ status: number; text: string }>((resolve, reject) => {
    const req = httpsRequest(`${ready.control_url}${p}`, {
      method,
      ca: ready.ca_file ? readFileSync(ready.ca_file) : undefined,
      headers: { authorization: `Bearer ${ready.control_token}`, "content-type": "application/json", "content-length": data.length },
    }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(data);
  });
  console.log(text);
  if (status < 200 || status > 299) process.exit(1);
}

async function main(): Promise<void> {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      "api-port": { type: "string" },
      "content-port": { type: "string" },
      "signin-port": { type: "string" },
      "account-port": { type: "string" },
      "site-port": { type: "string" },
      "control-port": { type: "string" },
      "free-ports": { type: "boolean" },
      "data-dir": { type: "string" },
      fixture: { type: "string" },
      "control-token": { type: "string" },
      "ready-file": { type: "string" },
      "accept-rotation": { type: "boolean" },
      "require-proof": { type: "boolean" },
      "bind-device": { type: "boolean" },
      "require-client-headers": { type: "boolean" },
      "launcher-version": { type: "string" },
      "launcher-artifact": { type: "string" },
      "release-channel": { type: "string" },
      "signing-key": { type: "string" },
      "release-url-origin": { type: "string" },
      "access-ttl": { type: "string" },
      "renew-after": { type: "string" },
      "launch-expires": { type: "string" },
      "content-latency": { type: "string" },
      sequence: { type: "string" },
      "auth-mode": { type: "string" },
      variant: { type: "string" },
      "bad-signature": { type: "boolean" },
      channel: { type: "string" },
      artifact: { type: "string" },
      help: { type: "boolean", short: "h" },
    },
  });
  if (values.help) {
    console.log(USAGE);
    return;
  }
  const cmd = positionals[0];
  if (cmd === "publish-manifest") {
    if (!positionals[1]) throw new Error("publish-manifest needs a server code");
    await control(values["ready-file"], "POST", `/control/manifests/${encodeURIComponent(positionals[1])}/publish`, {
      sequence: values.sequence !== undefined ? Number(values.sequence) : undefined,
      auth_mode: values["auth-mode"],
      variant: values.variant,
      bad_signature: values["bad-signature"] ?? undefined,
    });
    return;
  }
  if (cmd === "publish-release") {
    if (!positionals[1]) throw new Error("publish-release needs a version");
    await control(values["ready-file"], "POST", "/control/releases", {
      version: positionals[1],
      channel: values.channel,
      sequence: values.sequence !== undefined ? Number(values.sequence) : undefined,
      artifact_path: values.artifact ? path.resolve(values.artifact) : undefined,
    });
    return;
  }
  if (cmd !== undefined) throw new Error(`unknown command ${cmd}\n${USAGE}`);

  const fixture = values.fixture ?? "small";
  if (fixture !== "small" && fixture !== "large") throw new Error("--fixture must be small or large");
  const releaseChannel = (values["release-channel"] ?? "stable").trim().toLowerCase();
  // Port 0: the system picks a free one, so that several networks run side by side.
  const def = (name: keyof typeof DEFAULT_PORTS) => (values["free-ports"] ? 0 : DEFAULT_PORTS[name]);
  const config: DevnetConfig = {
    ports: {
      api: port(values["api-port"], def("api"), "api-port"),
      content: port(values["content-port"], def("content"), "content-port"),
      signin: port(values["signin-port"], def("signin"), "signin-port"),
      account: port(values["account-port"], def("account"), "account-port"),
      site: port(values["site-port"], def("site"), "site-port"),
      control: port(values["control-port"], def("control"), "control-port"),
    },
    dataDir: path.resolve(values["data-dir"] ?? path.join(DEVNET_DIR, "data")),
    fixture,
    controlToken: values["control-token"] ?? process.env.TAVROLIN_DEVNET_CONTROL_TOKEN ?? undefined,
    acceptRotation: values["accept-rotation"] ?? false,
    requireProof: values["require-proof"] ?? false,
    bindDevice: values["bind-device"] ?? false,
    requireClientHeaders: values["require-client-headers"] ?? false,
    launcherVersion: values["launcher-version"] ?? "1.0.31",
    launcherArtifact: values["launcher-artifact"] ? path.resolve(values["launcher-artifact"]) : undefined,
    releaseChannel,
    signingKey: values["signing-key"] ? path.resolve(values["signing-key"]) : undefined,
    releaseUrlOrigin: values["release-url-origin"]?.replace(/\/+$/, ""),
    accessTtlSeconds: seconds(values["access-ttl"], 900, "access-ttl"),
    renewAfterSeconds: seconds(values["renew-after"], 30, "renew-after"),
    launchExpiresSeconds: seconds(values["launch-expires"], 120, "launch-expires"),
    contentLatencyMs: values["content-latency"] !== undefined ? milliseconds(values["content-latency"]) : undefined,
  };

  const started = Date.now();
  const readyFile = values["ready-file"] ? path.resolve(values["ready-file"]) : path.join(config.dataDir, "ready.json");
  // A ready file left by a killed run must not announce this one before it listens.
  rmSync(readyFile, { force: true });
  const devnet = new Devnet(config);
  await devnet.start();
  const summary = { ...devnet.summary(), control_token: devnet.controlToken, started_ms: Date.now() - started };
  writeFileSync(readyFile, JSON.stringify(summary, null, 2) + "\n", { mode: 0o600 });
  chmodSync(readyFile, 0o600);

  let stopping = false;
  const stop = async (signal: string) => {
    if (stopping) return;
    stopping = true;
    console.log(`devnet stopping (${signal})`);
    rmSync(readyFile, { force: true });
    await devnet.stop();
    process.exit(0);
  };
  process.on("SIGINT", () => void stop("SIGINT"));
  process.on("SIGTERM", () => void stop("SIGTERM"));

  for (const [name, url] of Object.entries(devnet.summary())) if (name.endsWith("_url")) console.log(`  ${name.padEnd(12)} ${url}`);
  console.log(`  control token ${devnet.controlToken}`);
  console.log(`  ready file   ${readyFile}`);
  console.log(`devnet ready ${JSON.stringify({ pid: process.pid, api_url: devnet.apiBase, ready_file: readyFile })}`);
}

main().catch((e) => {
  console.error(`devnet: ${(e as Error).message}`);
  process.exit(1);
});
