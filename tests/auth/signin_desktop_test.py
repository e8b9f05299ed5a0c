#!/usr/bin/env python3
"""Sign-in and play with the real launcher against the development network (run under xvfb-run and
dbus-run-session, holding the machine-wide GUI lock).

  signin_desktop_test.py <launcher executable> <repository root> <output directory>

Starts one devnet (fresh data directory; device binding and the launcher's identification headers
enforced) and a keyring of its own, and drives the launcher's page through WebKitWebDriver, each test
with a fresh HOME:

- sign-in: password sign-in as `player`, as `totp` with the current authenticator code, as `lastcode`
  through the recovery-code renewal, the browser sign-in with this script playing the browser on the
  devnet's sign-in page, a restart that is still signed in without a password, and a revocation
  through the control API that sends the page "auth:logout" and back to its sign-in window.
  Afterwards nothing under HOME or in the keyring (the log, the data root, any session fallback
  file) may contain a secret the run handled, in clear or in its URL, JSON or base64 forms.
- play: sign-in on the rendered form, the network's servers in the list, `main` picked and played
  until the devnet's stand-in game runs, then the game's end. This launcher has no session bus, so
  it keeps the session in its protected fallback file; nothing under its HOME may hold the password,
  the e-mail address or a token afterwards.
"""
import base64
import glob
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Devnet, Keyring, Launcher, end_in_time, http, pids_of, wait_until  # noqa: E402

EXE = ""
ROOT = ""
OUT = ""
PASSWORD = "devnet-password"


def encodings(secret):
    """The secret and the forms it could take in a URL, a JSON text or base64."""
    raw = secret.encode()
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret), json.dumps(secret)[1:-1]}
    for enc in (base64.b64encode, base64.urlsafe_b64encode):
        text = enc(raw).decode()
        forms.update({text, text.rstrip("=")})
    return {f for f in forms if len(f) >= 6}


class Network:
    """The devnet and the keyring every test of this file shares. Sessions are remembered in a keyring
    of the tests' own (its files are scanned as well): the Secret Service the bus would start by itself
    has no keyring and would wait for a password prompt that nobody answers."""
    keyring_home = None
    keyring = None
    devnet = None

    @classmethod
    def start(cls):
        cls.keyring_home = tempfile.mkdtemp(prefix="tavrolin-desktop-keyring-")
        cls.keyring = Keyring(cls.keyring_home)
        cls.devnet = Devnet(ROOT, "--bind-device", "--require-client-headers")

    @classmethod
    def stop(cls):
        try:
            if cls.devnet:
                cls.devnet.stop()
        finally:
            cls.devnet = None
            if cls.keyring:
                cls.keyring.stop()
            cls.keyring = None
            if cls.keyring_home:
                shutil.rmtree(cls.keyring_home, ignore_errors=True)
            cls.keyring_home = None


def setUpModule():
    try:
        Network.start()
    except BaseException:
        Network.stop()
        raise


def tearDownModule():
    Network.stop()


class SignInTest(unittest.TestCase):
    def test_sign_in_flows_restart_and_revocation(self):
        home = tempfile.mkdtemp(prefix="tavrolin-signin-home-")
        secrets = {PASSWORD}
        keyring, devnet = Network.keyring, Network.devnet
        launcher = None
        passed = False
        try:
            launcher = Launcher(EXE, home, env=devnet.launcher_env)
            # Signing in while the page is still starting up is what a player cannot do; the page
            # shows its sign-in window first.
            launcher.element(".signin-window", timeout=30)

            # Password sign-in by user name and by e-mail.
            for login in ("player", "player@devnet.test"):
                out = launcher.app("AuthLogin", login, PASSWORD, True)
                self.assertEqual(out["success"], True, out)
                self.assertEqual(out["user"]["username"], "player")
                secrets.add(out["user"]["email"])
                self.assertEqual([e["name"] for e in wait_until(lambda: launcher.events(clear=False), 10, "auth:success")],
                                 ["auth:success"])
                # Remembered in the keyring that answers, not in the file kept for a desktop without one.
                self.assertEqual(len(keyring.items({"application": "tavrolin-launcher"})), 1)
                self.assertEqual(glob.glob(os.path.join(home, ".tavrolin-dev", "launcherdata", "misc", "session-*")), [])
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
            signin = devnet.ready["signin_url"]
            self.assertTrue(url.startswith(signin + "/oauth/authorize?"), url)
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
            secrets.add(query["state"])
            status, _, page = http("GET", url)
            self.assertEqual(status, 200, page)
            form = dict(query, login="pardoned", password=PASSWORD, otp="", action="allow")
            status, headers, _ = http("POST", signin + "/oauth/authorize", form=form)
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
            self.assertEqual(answer["headers"]["Location"], signin + "/#launcher-connected")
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
            devnet.call("DELETE", "/requests")
            launcher = Launcher(EXE, home, env=devnet.launcher_env)
            self.assertEqual(launcher.app("AuthCheckSession"), True)
            self.assertEqual(launcher.app("AuthMe")["username"], "pardoned")
            launcher.element(".main-window", timeout=30)
            posted = [r["path"] for r in devnet.call("GET", "/requests?service=api&method=POST")]
            self.assertIn("/api/v1/oauth/token", posted, "the remembered browser sign-in is refreshed")
            self.assertNotIn("/api/v1/auth/token", posted, "no password sign-in")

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
            launcher.element(".signin-window", timeout=10)
            with open(os.path.join(OUT, "signin-requests.json"), "w") as f:
                json.dump(devnet.call("GET", "/requests?service=api&path=/api/v1/auth/*"), f, indent=1)
        finally:
            # The launcher ends here whatever failed; the log stays for a look.
            try:
                if launcher:
                    launcher.quit()
            finally:
                if sys.exc_info()[0] is not None:
                    keep_log(home)
                    shutil.rmtree(home, ignore_errors=True)

        try:
            data_root = os.path.join(home, ".tavrolin-dev")
            self.assertTrue(os.path.isfile(os.path.join(data_root, "launcherdata", "logs", "launcher.log")))
            self.assertEqual(secrets_on_disk((home, Network.keyring_home), secrets), [])
            passed = True
        finally:
            if not passed:
                keep_log(home)
            shutil.rmtree(home, ignore_errors=True)


class PlayTest(unittest.TestCase):
    """A player's first run: signs in on the rendered form, finds the network's servers in the list,
    picks `main` and plays until the devnet's stand-in game reports in."""

    def test_sign_in_pick_main_and_play(self):
        devnet = Network.devnet
        home = tempfile.mkdtemp(prefix="tavrolin-play-home-")
        launcher = None
        passed = False
        try:
            # What the network lists (the launcher leaves the archived server out), by identifier.
            status, _, text = http("GET", devnet.ready["api_url"].rstrip("/") + "/servers/public?game=minecraft",
                                   headers={"X-Tavrolin-Client": "launcher", "X-Tavrolin-Client-Version": "1.0.0",
                                            "X-Tavrolin-Client-Platform": "linux/amd64", "X-Tavrolin-Ecosystem-Contract": "1"})
            self.assertEqual(status, 200, text)
            listed = sorted((s for s in json.loads(text) if s["code"] != "alpha"), key=lambda s: s["id"])
            main = next(s["name"] for s in listed if s["code"] == "main")

            # No session bus for this launcher: with no Secret Service it keeps the session in its
            # protected file, which is scanned for secrets afterwards.
            launcher = Launcher(EXE, home, events=("minecraft:started", "minecraft:exited", "auth:logout"),
                                env={**devnet.launcher_env,
                                     "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus")})
            launcher.type(".signin-form input[name=login]", "player")
            launcher.type(".signin-form input[name=password]", PASSWORD)
            launcher.click(".signin-form button[type=submit]")
            launcher.element(".main-window .server-item", timeout=30)
            self.assertEqual(launcher.texts(".server-item-name"), [s["name"] for s in listed])

            quoted = f"'{main}'" if "'" not in main else f'"{main}"'
            launcher.click(f"//button[contains(@class, 'server-item')][.//*[normalize-space(.) = {quoted}]]",
                           using="xpath")
            self.assertEqual(launcher.texts(".server-item.selected .server-item-name"), [main])

            # The service fails the session check when Play is pressed (a 503 on the current user):
            # that is no sign-out. The window says why, the player stays signed in, and the next
            # Play works.
            time.sleep(3.2)  # past the launcher's three-second user cache
            devnet.call("POST", "/faults", {"service": "api", "mode": "fail", "path": "/api/v1/users/me",
                                            "status": 503, "times": 1})
            launcher.click('.play-button[data-play="play"]')
            failed = wait_until(lambda: launcher.texts(".launch-overlay.failed .launch-message"), 15, "the launch error")
            self.assertEqual(failed, ["Сервисы Tavrolin временно недоступны. Попробуйте ещё раз."])
            self.assertEqual(launcher.texts(".signin-window"), [])
            self.assertEqual([e for e in launcher.events(clear=False) if e["name"] == "auth:logout"], [])
            self.assertEqual(launcher.app("AuthCheckSession"), True)
            self.assertEqual(devnet.call("GET", "/games"), [], "no game after the failed check")
            launcher.click(".launch-overlay.failed button.icon-only")
            launcher.click('.play-button[data-play="play"]')
            # Download, checks and start; the stand-in game reports to the devnet once it runs.
            launcher.element('.play-button[data-play="gameRunning"]', timeout=120)
            started = wait_until(lambda: [e for e in launcher.events(clear=False) if e["name"] == "minecraft:started"],
                                 10, "minecraft:started")
            self.assertEqual(len(started), 1, started)
            games = wait_until(lambda: devnet.call("GET", "/games"), 20, "the stand-in game's report")
            self.assertEqual(len(games), 1, games)
            self.assertTrue(launcher.app("GetMinecraftProcessState")["running"])

            email = launcher.app("AuthMe")["email"]

            # While the game runs, its command line (readable by every local user) holds no token.
            with open(f"/proc/{games[0]['report']['pid']}/cmdline", "rb") as f:
                cmdline = f.read()
            self.assertEqual(re.findall(rb"dn[ar]_[A-Za-z0-9_-]{8}", cmdline), [], cmdline)
            self.assertTrue(games[0]["report"].get("arg_file"), games[0]["report"])

            # The game ends; the launcher notices and offers to play again.
            devnet.call("POST", f"/games/{games[0]['game_id']}/stop", {"exit_code": 0})
            launcher.element('.play-button[data-play="play"]', timeout=30)
            sessions = glob.glob(os.path.join(home, ".tavrolin-dev", "launcherdata", "misc", "session-*.cred"))
            self.assertEqual(len(sessions), 1, "the session in the protected file")

            # The network revokes the sign-in: the window announces it by itself (its own session
            # check), once, and is back at sign-in before the player could press Play again.
            launcher.events()
            self.assertEqual(devnet.call("POST", "/sessions/revoke", {"username": "player"})["revoked"], 1)
            devnet.call("POST", "/sessions/expire-access", {"username": "player"})
            launcher.element(".signin-window", timeout=40)
            time.sleep(1)
            self.assertEqual([e for e in launcher.events() if e["name"] == "auth:logout"],
                             [{"name": "auth:logout", "payload": {"reason": "revoked"}}])
            self.assertEqual(glob.glob(os.path.join(home, ".tavrolin-dev", "launcherdata", "misc", "session-*.cred")), [])
            launcher.quit()
            launcher = None
            self.assertEqual(secrets_on_disk((home,), {PASSWORD, email}), [])
            passed = True
        finally:
            try:
                for game in (Network.devnet.call("GET", "/games") if Network.devnet and not passed else []):
                    devnet.call("POST", f"/games/{game['game_id']}/stop", {"exit_code": 0})
            finally:
                try:
                    if launcher:
                        launcher.quit()
                finally:
                    if not passed:
                        keep_log(home, "play-launcher.log")
                    shutil.rmtree(home, ignore_errors=True)


class ListenerTest(unittest.TestCase):
    """The browser sign-in's loopback listener with other local processes holding connections to it:
    the real callback is still served at once, and SIGTERM still ends the launcher at once."""

    def test_slow_clients_hold_neither_the_callback_nor_the_quit(self):
        home = tempfile.mkdtemp(prefix="tavrolin-listener-home-")
        launcher = None
        slow = []
        devnet = Network.devnet
        try:
            launcher = Launcher(EXE, home, env=devnet.launcher_env)
            launcher.element(".signin-window", timeout=30)
            start = launcher.app("AuthStartTavrolinID", False)
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(start["authorization_url"]).query))
            port = int(urllib.parse.urlsplit(query["redirect_uri"]).port)

            def hold():
                # The start of a request, then nothing: more of them than the listener keeps open.
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /callback?state=")
                slow.append(s)

            for _ in range(12):
                hold()
            # The real callback: this script is the browser on the devnet's sign-in page, and its
            # request to the launcher is answered once the launcher has exchanged the code.
            status, _, page = http("GET", start["authorization_url"])
            self.assertEqual(status, 200, page)
            form = dict(query, login="player", password=PASSWORD, otp="", action="allow")
            status, headers, _ = http("POST", devnet.ready["signin_url"] + "/oauth/authorize", form=form)
            self.assertEqual(status, 303)
            answer = {}
            sent = time.monotonic()

            def browse():
                answer.update(zip(("status", "headers", "body"), http("GET", headers["Location"])))
                answer["at"] = time.monotonic()

            browser = threading.Thread(target=browse)
            browser.start()
            wait_until(lambda: launcher.app("AuthPollTavrolinID")["status"] == "authenticated", 30, "authenticated")
            browser.join(30)
            self.assertEqual(answer.get("status"), 303, answer)
            served = answer["at"] - sent
            print(f"callback served in {served * 1000:.0f} ms with {len(slow)} slow clients", file=sys.stderr)
            self.assertLess(served, 5.0)
            launcher.app("AuthLogout")

            # A new flow, held the same way, then SIGTERM.
            start = launcher.app("AuthStartTavrolinID", False)
            port = int(urllib.parse.urlsplit(dict(urllib.parse.parse_qsl(
                urllib.parse.urlsplit(start["authorization_url"]).query))["redirect_uri"]).port)
            for _ in range(12):
                hold()
            pids = pids_of(home, "Tavrolin")
            self.assertEqual(len(pids), 1, pids)
            sent = time.monotonic()
            os.kill(pids[0], signal.SIGTERM)
            wait_until(lambda: ended_process(pids[0]), 10, "the launcher to end")
            ended = time.monotonic() - sent
            print(f"SIGTERM ended the launcher in {ended * 1000:.0f} ms with {len(slow)} slow clients", file=sys.stderr)
            self.assertLess(ended, 2.0)
        finally:
            for s in slow:
                s.close()
            try:
                if launcher:
                    launcher.quit()
            finally:
                if sys.exc_info()[0] is not None:
                    keep_log(home, "listener-launcher.log")
                shutil.rmtree(home, ignore_errors=True)


def ended_process(pid):
    """Whether the process has ended (gone, or a zombie its parent has not reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def secrets_on_disk(dirs, secrets):
    """Where under `dirs` any of the secrets, in any of its encodings, or a devnet token is stored."""
    leaks = []
    needles = {s: encodings(s) for s in secrets}
    # Devnet tokens begin with these prefixes; their base64 forms too.
    token_pattern = re.compile(rb"dn[ar]_[A-Za-z0-9_-]{8}|ZG5hX|ZG5yX")
    for dirpath, _, files in itertools.chain.from_iterable(os.walk(d) for d in dirs):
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
                        leaks.append(f"{path}: {secret[:3]}… as {form[:6]}…")
            if token_pattern.search(data):
                leaks.append(f"{path}: a service token")
    return leaks


def keep_log(home, name="launcher.log"):
    log = os.path.join(home, ".tavrolin-dev", "launcherdata", "logs", "launcher.log")
    if os.path.isfile(log):
        shutil.copy(log, os.path.join(OUT, name))
        print(f"launcher log kept in {OUT}", file=sys.stderr)


if __name__ == "__main__":
    EXE, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(OUT, exist_ok=True)
    end_in_time(360)
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        Network.stop()  # also when the run was cut short
