import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { generateKeyPairSync } from "node:crypto";
import { TEST_PASSWORD } from "../src/accounts.ts";
import type { Devnet } from "../src/devnet.ts";
import { call, startDevnet } from "./helpers.ts";

let devnet: Devnet;
let close: () => Promise<void>;
let api: string;
let ctl: string;

before(async () => {
  ({ devnet, close } = await startDevnet());
  api = devnet.apiBase;
  ctl = `${devnet.controlBase}/control`;
});
after(() => close());

const control = (p: string, init: Parameters<typeof call>[1] = {}) => call(`${ctl}${p}`, { ...init, token: "test-control-token" });

async function startSession() {
  const t = (await call(`${api}/auth/token`, { body: { username: "player", password: TEST_PASSWORD, remember: true } })).json;
  const seq = (await call(`${devnet.contentBase}/launcher/manifest/main`)).json.sequence;
  const publicKey = generateKeyPairSync("ed25519").publicKey.export({ format: "der", type: "spki" }).toString("base64url");
  return call(`${api}/minecraft/launcher/session/start`, { token: t.access_token, body: { server_code: "main", public_key: publicKey, client_manifest_sequence: seq } });
}

describe("launch-session faults", () => {
  test("a start-answer patch applies to the chosen number of starts, then answers are normal again", async () => {
    const patch = { minecraft_uuid: "00000000-0000-0000-0000-000000000000", auth_host: "https://sessionserver.mojang.com/authserver", renew_after_seconds: -5, server_code: "classic", client_ip: null };
    const set = await control("/launch-faults", { method: "PUT", body: { start_answer: patch, start_times: 2 } });
    assert.equal(set.status, 200, JSON.stringify(set.json));
    for (let i = 0; i < 2; i++) {
      const a = (await startSession()).json;
      assert.equal(a.minecraft_uuid, patch.minecraft_uuid);
      assert.equal(a.auth_host, patch.auth_host);
      assert.equal(a.renew_after_seconds, -5);
      assert.equal(a.server_code, "classic");
      assert.equal("client_ip" in a, false);
      assert.equal(a.status, "active");
    }
    const normal = (await startSession()).json;
    assert.equal(normal.server_code, "main");
    assert.notEqual(normal.minecraft_uuid, patch.minecraft_uuid);
  });

  test("renewals fail the chosen number of times", async () => {
    const s = (await startSession()).json;
    await control("/launch-faults", { method: "PUT", body: { renew_failures: 2 } });
    const renew = () => call(`${api}/minecraft/launcher/session/${s.session_id}/renew`, { method: "POST", headers: { "X-Launch-Session-Token": s.renew_token } });
    assert.equal((await renew()).status, 503);
    assert.equal((await renew()).status, 503);
    assert.equal((await renew()).status, 200);
    assert.equal((await control("/launch-faults")).json.renew_failures, 0);
  });

  test("bad settings are refused and DELETE clears everything", async () => {
    assert.equal((await control("/launch-faults", { method: "PUT", body: { start_answer: [1] } })).status, 400);
    assert.equal((await control("/launch-faults", { method: "PUT", body: { renew_failures: -1 } })).status, 400);
    await control("/launch-faults", { method: "PUT", body: { start_answer: { status: "pending" }, renew_failures: 3 } });
    assert.deepEqual((await control("/launch-faults", { method: "DELETE" })).json, { start_patch: null, start_times: 0, renew_failures: 0 });
  });
});
