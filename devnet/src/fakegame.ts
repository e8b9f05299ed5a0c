/**
 * Source of the `bin/java` program inside the test Java runtime archive. It stands in for the
 * game: it reports its arguments and environment to the devnet, proves its launch session
 * (launch token and session key) to the devnet's session service when the launch is
 * authenticated, and then runs until the control API tells it to stop or it is killed. It trusts
 * the devnet's certificate authority (`caPem`, baked in) for its HTTPS calls.
 */
export function fakeJavaScript(gameBaseURL: string, caPem = ""): string {
  return `#!/usr/bin/env node
// Tavrolin devnet stand-in for the Java runtime. Generated; do not edit.
"use strict";
const crypto = require("node:crypto");
const GAME_URL = ${JSON.stringify(gameBaseURL)};
const CA_PEM = ${JSON.stringify(caPem)};
const args = process.argv.slice(2);

if (args.length === 1 && (args[0] === "-version" || args[0] === "--version")) {
  process.stderr.write('openjdk version "17.0.99" (tavrolin devnet stand-in)\\n');
  process.exit(0);
}

function argAfter(name) {
  const i = args.findIndex((a) => a.toLowerCase() === name.toLowerCase());
  return i >= 0 && i + 1 < args.length ? args[i + 1] : "";
}
function property(name) {
  const p = "-D" + name + "=";
  const a = args.find((x) => x.startsWith(p));
  return a === undefined ? "" : a.slice(p.length);
}
const SECRET_ARGS = new Set(["--accesstoken"]);
function maskedArgs() {
  const out = [];
  for (let i = 0; i < args.length; i++) {
    out.push(args[i]);
    if (SECRET_ARGS.has(args[i].toLowerCase()) && i + 1 < args.length) {
      out.push("<redacted:" + args[i + 1].length + ">");
      i++;
    }
  }
  return out;
}
function reportedEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^TAVROLIN_/i.test(k)) continue;
    env[k] = /PRIVATE_KEY/i.test(k) ? "<redacted:" + String(v).length + ">" : v;
  }
  return env;
}
function call(method, url, body, headers) {
  return new Promise((resolve, reject) => {
    const lib = require(url.startsWith("https:") ? "node:https" : "node:http");
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const h = { ...(headers || {}) };
    if (data) { h["content-type"] = "application/json"; h["content-length"] = data.length; }
    const req = lib.request(url, { method, headers: h, ca: CA_PEM || undefined, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        let json = null;
        try { json = JSON.parse(Buffer.concat(chunks).toString("utf8")); } catch {}
        resolve({ status: res.statusCode, json });
      });
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    req.end(data);
  });
}
function post(url, body, headers) {
  return call("POST", url, body, headers);
}

let gameId = "";
async function finish(code, reason) {
  if (gameId) {
    try { await post(GAME_URL + "/" + gameId + "/exit", { exit_code: code, reason }); } catch {}
  }
  process.exit(code);
}
process.on("SIGTERM", () => finish(143, "SIGTERM"));
process.on("SIGINT", () => finish(130, "SIGINT"));

async function checkLaunchSession(mode) {
  if (mode !== "tavrolin_online") return { checked: false };
  const sessionHost = property("minecraft.api.session.host").replace(/\\/+$/, "");
  const token = argAfter("--accessToken");
  const uuid = argAfter("--uuid");
  const sessionID = process.env.TAVROLIN_LAUNCH_SESSION_ID || "";
  const serverId = crypto.randomBytes(10).toString("hex");
  const headers = { "X-Tavrolin-Launch-Session-Id": sessionID };
  const pk = process.env.TAVROLIN_LAUNCH_PRIVATE_KEY || "";
  if (pk) {
    try {
      const key = crypto.createPrivateKey({ key: Buffer.from(pk, "base64url"), format: "der", type: "pkcs8" });
      const text = "TAVROLIN-LAUNCH-JOIN-V1\\n" + sessionID + "\\n" + serverId + "\\n";
      headers["X-Tavrolin-Launch-Signature"] = crypto.sign(null, Buffer.from(text), key).toString("base64url");
    } catch (e) {
      return { checked: true, ok: false, error: "launch private key unusable: " + e.message };
    }
  }
  if (!sessionHost || !token) return { checked: true, ok: false, error: "session host or access token missing" };
  try {
    const r = await post(sessionHost + "/session/minecraft/join", { accessToken: token, selectedProfile: uuid.replace(/-/g, ""), serverId }, headers);
    return { checked: true, ok: r.status === 204 || r.status === 200, status: r.status, error: r.json && r.json.error ? r.json.error.message : undefined };
  } catch (e) {
    return { checked: true, ok: false, error: String(e && e.message || e) };
  }
}

(async () => {
  const mode = property("tavrolin.auth.mode") || "none";
  try {
    const r = await post(GAME_URL + "/start", {
      pid: process.pid,
      java: process.argv[1],
      cwd: process.cwd(),
      args: maskedArgs(),
      env: reportedEnv(),
      auth_mode: mode,
      username: argAfter("--username"),
      uuid: argAfter("--uuid"),
      version: argAfter("--version"),
      game_dir: argAfter("--gameDir"),
    });
    gameId = (r.json && r.json.game_id) || "";
  } catch (e) {
    process.stderr.write("devnet game: cannot reach devnet: " + e.message + "\\n");
  }
  const check = await checkLaunchSession(mode);
  if (gameId && check.checked) {
    try { await post(GAME_URL + "/" + gameId + "/event", { type: "session_check", ...check }); } catch {}
  }
  if (check.checked && !check.ok) {
    process.stderr.write("devnet game: launch session rejected: " + (check.error || check.status) + "\\n");
    await finish(3, "launch session rejected");
  }
  process.stdout.write("devnet game running pid=" + process.pid + "\\n");
  let failures = 0;
  for (;;) {
    await new Promise((r) => setTimeout(r, 500));
    if (!gameId) continue;
    try {
      const res = await call("GET", GAME_URL + "/" + gameId + "/command");
      const cmd = res.json || {};
      if (res.status !== 200) throw new Error("status " + res.status);
      failures = 0;
      if (cmd.command === "stop") await finish(Number(cmd.exit_code) || 0, "stopped by control API");
    } catch {
      // The devnet went away: end after 60 s rather than linger forever.
      if (++failures > 120) await finish(0, "devnet unreachable");
    }
  }
})();
`;
}
