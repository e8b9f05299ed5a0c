/**
 * Source of the `bin/java` program inside the test Java runtime archive. It stands in for the
 * game: it prints a few lines of ordinary log output, reports its arguments and environment to the
 * devnet, proves its launch session (launch token and session key) to the devnet's session service
 * when the launch is authenticated, and then runs until the control API tells it to stop or it is
 * killed. Meanwhile the control API can have it print lines, write a crash report, or end with an
 * exit code or a signal after a while. It trusts
 * the devnet's certificate authority (`caPem`, baked in) for its HTTPS calls.
 */
export function fakeJavaScript(gameBaseURL: string, caPem = ""): string {
  return `#!/usr/bin/env node
// Tavrolin devnet stand-in for the Java runtime. Generated; do not edit.
"use strict";
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const GAME_URL = ${JSON.stringify(gameBaseURL)};
const CA_PEM = ${JSON.stringify(caPem)};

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
      else if (c === "\\\\" && i + 1 < text.length) {
        const n = text[++i];
        if (n === "\\n" || n === "\\r") { while (i + 1 < text.length && " \\t\\n\\r\\f".includes(text[i + 1])) i++; }
        else cur += ({ n: "\\n", r: "\\r", t: "\\t", f: "\\f" })[n] ?? n;
      } else if (c === "\\n" || c === "\\r") end();
      else cur += c;
      continue;
    }
    if (" \\t\\f\\n\\r".includes(c)) end();
    else if (c === "#") { while (i < text.length && text[i] !== "\\n" && text[i] !== "\\r") i++; end(); }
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
  if (a.length > 1 && a.startsWith("@")) return parseArgFile(fs.readFileSync(a.slice(1), "utf8"));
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
// As Java does: output that nobody reads any more (the launcher has gone) is dropped, not fatal.
process.stdout.on("error", () => {});
process.stderr.on("error", () => {});

// Log lines in the game's own form: "[HH:MM:SS] [thread/LEVEL]: message".
function log(thread, level, message) {
  process.stdout.write("[" + new Date().toTimeString().slice(0, 8) + "] [" + thread + "/" + level + "]: " + message + "\\n");
}
function startupLog() {
  log("main", "INFO", "Loading Minecraft " + (argAfter("--version") || "?") + " (Tavrolin devnet stand-in)");
  log("main", "INFO", "Setting user: " + (argAfter("--username") || "?"));
  log("Render thread", "INFO", "Backend library: LWJGL version 3.3.1 (stand-in)");
  log("Render thread", "WARN", "Missing sound for event: minecraft:item.goat_horn.play");
  log("Render thread", "INFO", "Reloading ResourceManager: vanilla, tavrolin");
}
function crashReportText() {
  return "---- Minecraft Crash Report ----\\n// Who set us up the TNT?\\n\\nTime: " + new Date().toISOString() +
    "\\nDescription: Unexpected error\\n\\njava.lang.IllegalStateException: devnet stand-in crash\\n" +
    "\\tat net.minecraft.client.Minecraft.run(Minecraft.java:1)\\n\\tat net.minecraft.client.main.Main.main(Main.java:1)\\n";
}
// One action of the control API (POST /control/games/<id>/print, /crash-report, /exit).
async function takeAction(a) {
  if (a.type === "print") {
    const out = a.stream === "stderr" ? process.stderr : process.stdout;
    for (const line of a.lines) out.write(line + "\\n");
  } else if (a.type === "crash_report") {
    const dir = path.join(argAfter("--gameDir") || process.cwd(), "crash-reports");
    fs.mkdirSync(dir, { recursive: true });
    const name = a.name || "crash-" + new Date().toISOString().slice(0, 19).replace(/[:T]/g, ".") + "-client.txt";
    fs.writeFileSync(path.join(dir, name), a.text || crashReportText());
    log("Render thread", "ERROR", "This crash report has been saved to: " + path.join(dir, name));
  } else if (a.type === "exit") {
    const end = async () => {
      if (!a.signal) return finish(Number(a.exit_code) || 0, "exit by control API");
      if (gameId) {
        try { await post(GAME_URL + "/" + gameId + "/exit", { exit_code: 128 + (os.constants.signals[a.signal] || 0), reason: "signal by control API", signal: a.signal }); } catch {}
      }
      process.removeAllListeners(a.signal);
      process.kill(process.pid, a.signal);
    };
    if (a.after_ms > 0) setTimeout(end, a.after_ms);
    else await end();
  }
}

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
  startupLog();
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
      const res = await call("GET", GAME_URL + "/" + gameId + "/command");
      const cmd = res.json || {};
      if (res.status !== 200) throw new Error("status " + res.status);
      failures = 0;
      for (const a of Array.isArray(cmd.actions) ? cmd.actions : []) await takeAction(a);
      if (cmd.command === "stop") await finish(Number(cmd.exit_code) || 0, "stopped by control API");
    } catch {
      // The devnet went away: end after 60 s rather than linger forever.
      if (++failures > 120) await finish(0, "devnet unreachable");
    }
  }
})();
`;
}
