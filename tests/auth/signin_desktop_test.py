#!/usr/bin/env python3
"""Sign-in of the real launcher against the development network (run under xvfb-run and
dbus-run-session, holding the machine-wide GUI lock).

  signin_desktop_test.py <launcher executable> <repository root> <output directory>

Starts its own devnet (fresh data directory; device binding and the launcher's identification
headers enforced) and drives the launcher's page through WebKitWebDriver with a fresh HOME: password
sign-in as `player`, as `totp` with the current authenticator code, as `lastcode` through the
recovery-code renewal, the browser sign-in with this script playing the browser on the devnet's
sign-in page, a restart that is still signed in, and a revocation through the control API that
sends the page "auth:logout". Afterwards the log, the data root and the session fallback files must
not contain any secret the run handled, in clear or in its URL, JSON or base64 forms.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import free_port, request, wait_until  # noqa: E402

EXE = ""
ROOT = ""
OUT = ""
PASSWORD = "devnet-password"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def http(method, url, body=None, headers=None, form=None, timeout=60):
    """(status, headers, text) without following redirects."""
    data = None
    hdrs = dict(headers or {})
    if form is not None:
        data = urllib.parse.urlencode(form).encode()
        hdrs["Content-Type"] = "application/x-www-form-urlencoded"
    elif body is not None:
        data = json.dumps(body).encode()
        hdrs["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
    try:
        with OPENER.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode(errors="replace")


def encodings(secret):
    """The secret and the forms it could take in a URL, a JSON text or base64."""
    raw = secret.encode()
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret), json.dumps(secret)[1:-1]}
    for enc in (base64.b64encode, base64.urlsafe_b64encode):
        text = enc(raw).decode()
        forms.update({text, text.rstrip("=")})
    return {f for f in forms if len(f) >= 6}


class Devnet:
    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="tavrolin-signin-devnet-")
        env = dict(os.environ, TAVROLIN_DEVNET_DATA=self.data)
        self.env = env
        out = subprocess.run([os.path.join(ROOT, "scripts", "devnet"), "start", "--bind-device", "--require-client-headers"],
                             env=env, capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise AssertionError(f"devnet did not start: {out.stderr}")
        with open(out.stdout.strip()) as f:
            self.ready = json.load(f)
        self.control = self.ready["control_url"].rstrip("/") + "/control"
        self.token = self.ready["control_token"]

    def call(self, method, path, body=None):
        status, _, text = http(method, self.control + path, body=body, headers={"Authorization": f"Bearer {self.token}"})
        if status >= 400:
            raise AssertionError(f"control {method} {path}: HTTP {status}: {text}")
        return json.loads(text or "null")

    def stop(self):
        subprocess.run([os.path.join(ROOT, "scripts", "devnet"), "stop"], env=self.env, timeout=60)
        shutil.rmtree(self.data, ignore_errors=True)


class Launcher:
    """One WebDriver session: the launcher started with --automation in development mode."""

    def __init__(self, home):
        self.env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
        for name in ("TAVROLIN_DATA_ROOT", "TAVROLIN_LOCATION_CONFIG", "TAVROLIN_API_URL", "XDG_CONFIG_HOME",
                     "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env.pop(name, None)
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        # A group of its own, so that the launcher it starts can be ended with it whatever happens.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def ready():
            try:
                return request("GET", self.base + "/status", timeout=2)["value"]["ready"]
            except Exception:
                return False

        try:
            wait_until(ready, 20, "WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": EXE, "args": ["--automation", "dev"]}}}}
            session = request("POST", self.base + "/session", caps, timeout=90)["value"]["sessionId"]
            self.url = f"{self.base}/session/{session}"
            wait_until(lambda: request("POST", self.url + "/execute/sync",
                                       {"script": "return !!(window.tavrolin && window.tavrolin.app);", "args": []})["value"],
                       30, "the page bridge")
        except BaseException:
            self.driver.terminate()
            self.driver.wait(10)
            raise
        # Every event the page receives from now on.
        self.run("""
            window.__events = [];
            for (const name of ["auth:success", "auth:logout"]) {
              window.tavrolin.runtime.on(name, (p) => window.__events.push({name, payload: p === undefined ? null : p}));
            }
            return null;""")

    def run(self, body, timeout=60):
        """Runs an async function body in the page; returns {ok, value|error}."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async () => {{ {body} }})().then(v => done({{ok: true, value: v === undefined ? null : v}}),"
                  " e => done({ok: false, error: String(e && e.message || e)}));")
        return request("POST", self.url + "/execute/async", {"script": script, "args": []}, timeout=timeout)["value"]

    def app(self, op, *args):
        out = self.run(f"return await window.tavrolin.app.{op}(...{json.dumps(list(args))});")
        if not out["ok"]:
            raise AssertionError(f"{op} failed: {out['error']}")
        return out["value"]

    def events(self, clear=True):
        out = self.run("const e = window.__events; if (%s) window.__events = []; return e;" % ("true" if clear else "false"))
        return out["value"]

    def quit(self):
        try:
            request("DELETE", self.url, timeout=30)
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.driver.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class SignInTest(unittest.TestCase):
    def test_sign_in_flows_restart_and_revocation(self):
        devnet = Devnet()
        home = tempfile.mkdtemp(prefix="tavrolin-signin-home-")
        secrets = {PASSWORD}
        launcher = None
        try:
            launcher = Launcher(home)

            # Password sign-in by user name and by e-mail.
            for login in ("player", "player@devnet.test"):
                out = launcher.app("AuthLogin", login, PASSWORD, True)
                self.assertEqual(out["success"], True, out)
                self.assertEqual(out["user"]["username"], "player")
                secrets.add(out["user"]["email"])
                self.assertEqual([e["name"] for e in wait_until(lambda: launcher.events(clear=False), 10, "auth:success")],
                                 ["auth:success"])
                launcher.events()
                launcher.app("AuthLogout")
                self.assertEqual(wait_until(launcher.events, 10, "auth:logout"), [{"name": "auth:logout", "payload": None}])

            # Authenticator code.
            challenge = launcher.app("AuthLogin", "totp", PASSWORD, True)
            self.assertTrue(challenge["mfa_required"], challenge)
            secrets.add(challenge["mfa_ticket"])
            code = devnet.call("GET", "/totp")["code"]
            out = launcher.app("AuthVerifyMFA", challenge["mfa_ticket"], "totp", code, True)
            self.assertEqual((out["success"], out["user"]["username"]), (True, "totp"))
            secrets.add(out["user"]["email"])
            launcher.app("AuthLogout")
            launcher.events()

            # The last recovery code, then renewal.
            challenge = launcher.app("AuthLogin", "lastcode@devnet.test", PASSWORD, True)
            self.assertTrue(challenge["mfa_required"], challenge)
            secrets.add(challenge["mfa_ticket"])
            digest = hashlib.sha256(b"recovery-code\nlastcode\n0").hexdigest().upper()
            recovery = f"{digest[:4]}-{digest[4:8]}"
            secrets.add(recovery)
            out = launcher.app("AuthVerifyMFA", challenge["mfa_ticket"], "recovery", recovery, True)
            self.assertEqual((out["success"], out["recovery_codes_exhausted"]), (False, True), out)
            secrets.add(out["recovery_renewal_ticket"])
            self.assertEqual(launcher.events(), [], "no auth:success before the renewal")
            codes = launcher.app("AuthRenewRecoveryCodes", out["recovery_renewal_ticket"])["recovery_codes"]
            self.assertEqual(len(codes), 10)
            secrets.update(codes)
            self.assertEqual(launcher.app("AuthCompleteRecoveryRenewal")["username"], "lastcode")
            self.assertEqual([e["name"] for e in wait_until(launcher.events, 10, "auth:success")], ["auth:success"])
            launcher.app("AuthLogout")
            launcher.events()

            # Browser sign-in: this script is the browser on the devnet's sign-in page.
            start = launcher.app("AuthStartTavrolinID", True)
            self.assertEqual(start["expires_in"], 300)
            url = start["authorization_url"]
            self.assertTrue(url.startswith("http://localhost:3004/oauth/authorize?"), url)
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
            secrets.add(query["state"])
            status, _, page = http("GET", url)
            self.assertEqual(status, 200, page)
            form = dict(query, login="pardoned", password=PASSWORD, otp="", action="allow")
            status, headers, _ = http("POST", "http://localhost:3004/oauth/authorize", form=form)
            self.assertEqual(status, 303)
            callback = headers["Location"]
            self.assertTrue(callback.startswith(query["redirect_uri"] + "?"), callback)
            secrets.add(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(callback).query))["code"])
            answer = {}
            browser = threading.Thread(target=lambda: answer.update(zip(("status", "headers", "body"), http("GET", callback))))
            browser.start()
            polled = wait_until(lambda: launcher.app("AuthPollTavrolinID")["status"] == "authenticated", 30, "authenticated")
            self.assertTrue(polled)
            browser.join(30)
            self.assertEqual(answer.get("status"), 303, answer)
            self.assertEqual(answer["headers"]["Location"], "http://localhost:3004/#launcher-connected")
            self.assertEqual(answer["headers"]["Referrer-Policy"], "no-referrer")
            self.assertEqual([e["name"] for e in wait_until(launcher.events, 10, "auth:success")], ["auth:success"])
            port = int(urllib.parse.urlsplit(query["redirect_uri"]).port)
            with self.assertRaises(OSError, msg="the callback listener is closed"):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            me = launcher.app("AuthMe")
            self.assertEqual(me["username"], "pardoned")
            secrets.add(me["email"])

            # Restart: still signed in, without a password.
            launcher.quit()
            launcher = None
            launcher = Launcher(home)
            self.assertEqual(launcher.app("AuthCheckSession"), True)
            self.assertEqual(launcher.app("AuthMe")["username"], "pardoned")

            # Revocation on the service side ends the session in the window.
            self.assertEqual(devnet.call("POST", "/sessions/revoke", {"username": "pardoned"})["revoked"], 1)
            devnet.call("POST", "/sessions/expire-access", {"username": "pardoned"})
            launcher.events()
            time.sleep(3.2)  # past the launcher's three-second user cache
            self.assertEqual(launcher.app("AuthCheckSession"), False)
            # The page may check the session itself as well: every event is the revocation.
            events = wait_until(launcher.events, 10, "auth:logout")
            self.assertTrue(events and all(e == {"name": "auth:logout", "payload": {"reason": "revoked"}} for e in events),
                            events)
            with open(os.path.join(OUT, "signin-requests.json"), "w") as f:
                json.dump(devnet.call("GET", "/requests?service=api&path=/api/v1/auth/*"), f, indent=1)
        finally:
            try:
                if launcher:
                    launcher.quit()
            finally:
                devnet.stop()

        try:
            data_root = os.path.join(home, ".tavrolin-dev")
            self.assertTrue(os.path.isfile(os.path.join(data_root, "launcherdata", "logs", "launcher.log")))
            leaks = []
            needles = {s: encodings(s) for s in secrets}
            # Devnet tokens begin with these prefixes; their base64 forms too.
            token_pattern = re.compile(rb"dn[ar]_[A-Za-z0-9_-]{8}|ZG5hX|ZG5yX")
            for dirpath, _, files in os.walk(home):
                for name in files:
                    path = os.path.join(dirpath, name)
                    try:
                        with open(path, "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    for secret, forms in needles.items():
                        for form in forms:
                            if form.encode() in data:
                                leaks.append(f"{os.path.relpath(path, home)}: {secret[:3]}… as {form[:6]}…")
                    if token_pattern.search(data):
                        leaks.append(f"{os.path.relpath(path, home)}: a service token")
            self.assertEqual(leaks, [])
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    EXE, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
