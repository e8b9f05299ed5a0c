/**
 * Source of the `bin/java` program inside the test Java runtime archive. It stands in for the
 * game: it reports its arguments and environment to the devnet, proves its launch session
 * (launch token and session key) to the devnet's session service when the launch is
 * authenticated, and then runs until the control API tells it to stop or it is killed.
 */
export function fakeJavaScript(gameBaseURL: string): string {
  return `#!/usr/bin/env node
// Tavrolin devnet stand-in for the Java runtime. Generated; do not edit.
"use strict";
const crypto = require("node:crypto");
const GAME_URL = ${JSON.stringify(gameBaseURL)};

// An argument "@file" stands for the arguments in that file, read as the Java launcher reads an
// argument file: blanks and line breaks separate, quotes keep blanks and "#", a backslash inside
// quotes escapes (n r t f name control characters), "#" outside quotes starts a comment.
function parseArgFile(text) {
  const out = [];
  let cur = "", inArg = false, quote = "";
  const end = () => { if (inArg) out.push(cur); cur = ""; inArg = false; quote = ""; };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = "";
      else if (c === "\\" && i + 1 < text.length) {
        const n = text[++i];
        if (n === "\n" || n === "\r") { while (i + 1 < text.length && " \t\n\r\f".includes(text[i + 1])) i++; }
        else cur += ({ n: "\n", r: "\r", t: "\t", f: "\f" })[n] ?? n;
      } else if (c === "\n" || c === "\r") end();
      else cur += c;
      continue;
    }
    if (" \t\f\n\r".includes(c)) end();
    else if (c === "#") { while (i < text.length && text[i] !== "\n" && text[i] !== "\r") i++; end(); }
    else if (c === '"' || c === "'") { quote = c; inArg = true; }
    else { cur += c; inArg = true; }
  }
  end();
  return out;
}
const rawArgs = process.argv.slice(2);
const fromFile = rawArgs.some((a) => a.length > 1 && a.startsWith("@") && !a.startsWith("@@"));
const args = rawArgs.flatMap((a) => {
  if (a.length > 1 && a.startsWith("@@")) return [a.slice(1)];
  if (a.length > 1 && a.startsWith("@")) return parseArgFile(require("node:fs").readFileSync(a.slice(1), "utf8"));
  return [a];
});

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
async function post(url, body, headers) {
  const res = await fetch(url, { method: "POST", headers: { "content-type": "application/json", ...(headers || {}) }, body: JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: res.status, json };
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
      arg_file: fromFile,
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
      const res = await fetch(GAME_URL + "/" + gameId + "/command");
      const cmd = await res.json();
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
