"""Helpers shared by the desktop tests that drive the real launcher (WebDriver over HTTP, waiting, the
development network, a keyring of the test's own)."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method, url, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{method} {url}: HTTP {e.code}: {e.read().decode(errors='replace')}") from None


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def launcher_windows():
    """Mapped top-level windows titled exactly "Tavrolin": list of (width, height, x, y)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "Tavrolin": .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line)
        if not m:
            continue
        info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            found.append(tuple(int(m.group(i)) for i in range(2, 6)))
    return found


def end_driver(driver):
    """Ends a WebKitWebDriver started in a process group of its own, and whatever it started."""
    driver.terminate()
    try:
        driver.wait(10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(driver.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def pids_of(home, name):
    """Pids of the processes whose executable is called `name` and whose HOME is `home`."""
    mark = f"HOME={home}".encode()
    pids = []
    for path in glob.glob("/proc/[0-9]*/environ"):
        pid = path.split("/")[2]
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != name:
                continue
            with open(path, "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            continue
    return pids


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# HTTPS to the development networks these tests start: each one's own authority is added when it
# starts (and nothing else is trusted besides the system's store); names are checked as ever.
TLS = ssl.create_default_context()
OPENER = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=TLS))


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


class TestDeadline(BaseException):
    """Raised in the test when its own time is up or it is asked to stop (SIGTERM). Not an Exception,
    so that unittest does not go on with the next test but unwinds through every cleanup."""


def end_in_time(seconds):
    """Turns SIGTERM and running past `seconds` into TestDeadline, so that the test's cleanup (devnet,
    launcher, keyring) runs before CTest's own timeout ends the process the hard way."""
    def stop(signum, _frame):
        raise TestDeadline("time is up" if signum == signal.SIGALRM else f"signal {signum}")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(seconds)


class Devnet:
    """The development network in a fresh data directory, every service on a free port."""

    def __init__(self, root, *options):
        self.root = root
        self.data = tempfile.mkdtemp(prefix="tavrolin-desktop-devnet-")
        self.env = dict(os.environ, TAVROLIN_DEVNET_DATA=self.data)
        try:
            out = subprocess.run([os.path.join(root, "scripts", "devnet"), "start", *options],
                                 env=self.env, capture_output=True, text=True, timeout=180)
            if out.returncode != 0:
                raise AssertionError(f"devnet did not start: {out.stderr}")
            with open(out.stdout.strip()) as f:
                self.ready = json.load(f)
        except BaseException:
            self.stop()
            raise
        self.control = self.ready["control_url"].rstrip("/") + "/control"
        self.token = self.ready["control_token"]
        # What a launcher started for this network needs in its environment.
        self.launcher_env = dict(self.ready["launcher_env"])
        TLS.load_verify_locations(cafile=self.ready["ca_file"])

    def call(self, method, path, body=None):
        status, _, text = http(method, self.control + path, body=body, headers={"Authorization": f"Bearer {self.token}"})
        if status >= 400:
            raise AssertionError(f"control {method} {path}: HTTP {status}: {text}")
        return json.loads(text or "null")

    def stop(self):
        subprocess.run([os.path.join(self.root, "scripts", "devnet"), "stop"], env=self.env, timeout=60)
        shutil.rmtree(self.data, ignore_errors=True)


class Keyring:
    """A Secret Service of the test's own on the current session bus: gnome-keyring with an unlocked
    login keyring under `home`, so that storing a secret never waits for a password prompt (the
    daemon the bus would start by itself has no keyring and asks on whatever display it inherited)."""

    def __init__(self, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"):
            env.pop(name, None)
        os.makedirs(os.path.join(env["XDG_DATA_HOME"], "keyrings"), exist_ok=True)
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.daemon.stdin.write(b"tavrolin-desktop-test\n")
            self.daemon.stdin.close()
            wait_until(lambda: self.owner() == self.daemon.pid or self.daemon.poll() is not None, 20,
                       "the test keyring on the bus")
            if self.daemon.poll() is not None:
                raise AssertionError(f"gnome-keyring-daemon ended with status {self.daemon.returncode}")
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def owner():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                              "org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
        found = re.search(r"uint32 (\d+)", out.stdout)
        return int(found.group(1)) if found else None

    @staticmethod
    def items(attributes):
        """Object paths of the unlocked items with these attributes."""
        pairs = ", ".join(f"'{k}': '{v}'" for k, v in attributes.items())
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                              "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                              "{" + pairs + "}"], capture_output=True, text=True, timeout=10)
        if out.returncode != 0:
            raise AssertionError(f"keyring search failed: {out.stderr}")
        unlocked = out.stdout.split("],", 1)[0]
        return re.findall(r"'(/[^']+)'", unlocked)

    def stop(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait(10)


# The variables through which a development build is pointed at a development network.
NETWORK_VARIABLES = ("TAVROLIN_API_URL", "TAVROLIN_CDN_URL", "TAVROLIN_SIGNIN_URL", "TAVROLIN_LK_URL",
                     "TAVROLIN_SITE_URL", "TAVROLIN_DEV_CA_FILE")


class Launcher:
    """One WebDriver session: the launcher started with --automation in development mode, with `home`
    as its HOME and `env` added to its environment; every event named in `events` is recorded in the
    page from the start."""

    def __init__(self, exe, home, events=("auth:success", "auth:logout"), env=None, args=("--automation", "dev")):
        self.env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", **(env or {}))
        for name in ("TAVROLIN_DATA_ROOT", "TAVROLIN_LOCATION_CONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                     "XDG_CACHE_HOME", *NETWORK_VARIABLES):
            if name not in (env or {}):
                self.env.pop(name, None)
        # The game-client lease lives in the runtime directory: one of this HOME's own, so that a
        # suite running beside this one never finds its game "already running".
        if "XDG_RUNTIME_DIR" not in (env or {}):
            self.env["XDG_RUNTIME_DIR"] = os.path.join(home, ".run")
            os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        # A group of its own, so that the launcher it starts can be ended with it whatever happens.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.url = None

        def ready():
            try:
                return request("GET", self.base + "/status", timeout=2)["value"]["ready"]
            except Exception:
                return False

        try:
            wait_until(ready, 20, "WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": exe, "args": list(args)}}}}
            session = request("POST", self.base + "/session", caps, timeout=90)["value"]["sessionId"]
            self.url = f"{self.base}/session/{session}"
            wait_until(lambda: request("POST", self.url + "/execute/sync",
                                       {"script": "return !!(window.tavrolin && window.tavrolin.app);", "args": []})["value"],
                       30, "the page bridge")
            self.run("window.__events = [];"
                     f"for (const name of {json.dumps(list(events))})"
                     "  window.tavrolin.runtime.on(name, (p) => window.__events.push({name, payload: p === undefined ? null : p}));"
                     "return null;")
        except BaseException:
            self.quit()
            raise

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

    def element(self, selector, timeout=20, using="css selector"):
        """The WebDriver id of the first element matching `selector` (CSS, or XPath with
        using="xpath"), waiting for it to be rendered."""
        def find():
            try:
                return request("POST", self.url + "/element", {"using": using, "value": selector},
                               timeout=10)["value"]
            except AssertionError:
                return None
        found = wait_until(find, timeout, selector)
        return next(iter(found.values()))

    def texts(self, css):
        """The rendered text of every element matching `css`."""
        out = self.run(f"return [...document.querySelectorAll({json.dumps(css)})].map(e => e.textContent.trim());")
        return out["value"] if out["ok"] else []

    def click(self, selector, timeout=20, using="css selector"):
        """Clicks a rendered control once nothing covers it any more (a fading overlay)."""
        def attempt():
            try:
                request("POST", f"{self.url}/element/{self.element(selector, timeout, using)}/click", {})
                return True
            except AssertionError as e:
                if "element click intercepted" in str(e) or "element not interactable" in str(e):
                    return None
                raise
        wait_until(attempt, timeout, f"a click on {selector}")

    def type(self, css, text, timeout=20):
        """Types into a rendered input, as keystrokes."""
        request("POST", f"{self.url}/element/{self.element(css, timeout)}/value", {"text": text})

    def quit(self):
        try:
            if self.url:
                request("DELETE", self.url, timeout=30)
        finally:
            end_driver(self.driver)
