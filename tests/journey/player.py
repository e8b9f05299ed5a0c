"""What the journey needs to act as a player on the real launcher: a WebDriver session on the launcher's
window (find, click and type on the rendered controls), the screen (X windows, screenshots), the
processes of one HOME, and the development network's control API."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import (NETWORK_VARIABLES, Devnet, end_driver, free_port, http, launcher_windows, pids_of,  # noqa: E402,F401
                     request, wait_until)

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def literal(text):
    """An XPath string literal for any text."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


def by_text(text, tag="*"):
    """The innermost `tag` elements whose whole visible text is `text`."""
    return f"//{tag}[normalize-space(.)={literal(text)}]"


class Screen:
    """The X display: the launcher's windows and screenshots."""

    def __init__(self, out):
        self.out = out
        self.count = 0

    def windows(self):
        return launcher_windows()

    def shot(self, step):
        """test-artifacts/journey/NN-step.png: the whole screen as the player sees it (after a moment
        for the window to paint what the page shows)."""
        time.sleep(0.8)
        self.count += 1
        path = os.path.join(self.out, f"{self.count:02d}-{step}.png")
        subprocess.run(["import", "-window", "root", path], check=True)
        print(f"journey: screenshot {os.path.basename(path)}", flush=True)
        return path


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def end_process(pid, timeout=30):
    """SIGTERM, then SIGKILL; waits until the pid is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Window:
    """One WebDriver session on the launcher's window: WebKitWebDriver starts `exe` with --automation
    through a wrapper that gives it the player's environment."""

    def __init__(self, exe, env, home):
        self.env = env
        wrapper = os.path.join(home, ".journey-launcher.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n")
            # The player's environment, with the development build settings a suite gives (TAVROLIN_DEV_*).
            for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "BROWSER",
                      "NO_AT_BRIDGE", *NETWORK_VARIABLES, *(k for k in env if k.startswith("TAVROLIN_DEV_"))):
                if k in env:
                    f.write(f"export {k}='{env[k]}'\n")
            f.write(f"exec '{exe}' \"$@\"\n")
        os.chmod(wrapper, 0o755)
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        self.url = None
        try:
            wait_until(self._driver_ready, 20, "WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}}}
            session = request("POST", self.base + "/session", caps, timeout=90)["value"]["sessionId"]
            self.url = f"{self.base}/session/{session}"
            wait_until(lambda: self._call("POST", "/execute/sync", {
                "script": "return !!(window.tavrolin && window.tavrolin.app);", "args": []}).get("value") is True,
                30, "the page bridge")
        except BaseException:
            self.close()
            raise

    def _driver_ready(self):
        try:
            return request("GET", self.base + "/status", timeout=2)["value"]["ready"]
        except Exception:
            return False

    def _call(self, method, path, body=None, timeout=60):
        """The WebDriver answer as a dict ({"value": …}); errors come back as values too."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                return {"error": json.loads(e.read() or b"{}").get("value", {})}
            except ValueError:
                return {"error": {"error": f"HTTP {e.code}"}}
        except (urllib.error.URLError, ConnectionError, TimeoutError) as e:
            return {"error": {"error": str(e)}}

    # --- the page ---

    def run(self, body, timeout=60):
        """Runs an async function body in the page; returns its value or fails with its error."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async () => {{ {body} }})().then(v => done({{ok: true, value: v === undefined ? null : v}}),"
                  " e => done({ok: false, error: String(e && e.message || e)}));")
        out = self._call("POST", "/execute/async", {"script": script, "args": []}, timeout=timeout)
        if "error" in out:
            raise AssertionError(f"script failed: {out['error']}")
        if not out["value"]["ok"]:
            raise AssertionError(f"script failed: {out['value']['error']}")
        return out["value"]["value"]

    def text(self):
        out = self._call("POST", "/execute/sync", {"script": "return document.body ? document.body.innerText : '';",
                                                   "args": []})
        return out.get("value") or ""

    def _find(self, xpath):
        """Displayed elements matching `xpath`."""
        out = self._call("POST", "/elements", {"using": "xpath", "value": xpath})
        found = []
        refs = out.get("value") or []
        if not refs:
            return found
        # Shown: it has a box inside the window and nothing hides it (WebDriver's own "displayed" is not
        # dependable for text cut with an ellipsis).
        shown = self._call("POST", "/execute/sync", {"script": """
            return Array.from(arguments).map((e) => {
              const r = e.getBoundingClientRect();
              let hidden = false;
              for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
                const s = getComputedStyle(n);
                if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) hidden = true;
              }
              return !hidden && r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 &&
                r.top < window.innerHeight && r.left < window.innerWidth;
            });""", "args": refs})
        if "error" in shown:
            # An element that left the page between finding it and looking at it is not shown.
            if shown["error"].get("error") == "stale element reference":
                return []
            raise AssertionError(f"visibility of {xpath}: {shown['error']}")
        shown = shown.get("value") or []
        return [ref[ELEMENT] for ref, ok in zip(refs, shown) if ok is True]

    def find(self, xpath, timeout=20, what=None):
        found = wait_until(lambda: self._find(xpath), timeout, what or xpath)
        return found[0]

    def shown(self, xpath):
        return bool(self._find(xpath))

    def wait_text(self, text, timeout=30):
        """Waits until the page shows `text` somewhere."""
        wait_until(lambda: text in self.text(), timeout, f"the text {text!r} (page: {self.text()[:400]!r})")

    def wait_gone(self, xpath, timeout=30):
        wait_until(lambda: not self._find(xpath), timeout, f"{xpath} to go")

    def click(self, xpath, timeout=20):
        eid = self.find(xpath, timeout)
        wait_until(lambda: self._call("GET", f"/element/{eid}/enabled").get("value") is True, timeout,
                   f"{xpath} to be enabled")
        out = self._call("POST", f"/element/{eid}/click", {})
        if "error" in out:
            raise AssertionError(f"click {xpath}: {out['error']}")

    def type(self, xpath, text):
        eid = self.find(xpath)
        self._call("POST", f"/element/{eid}/clear", {})
        out = self._call("POST", f"/element/{eid}/value", {"text": text})
        if "error" in out:
            raise AssertionError(f"type into {xpath}: {out['error']}")

    def value(self, xpath):
        eid = self.find(xpath)
        return self._call("GET", f"/element/{eid}/property/value").get("value")

    def enabled(self, xpath):
        eid = self.find(xpath)
        return self._call("GET", f"/element/{eid}/enabled").get("value") is True

    def close(self):
        """Ends the session (and the launcher it started) and the driver."""
        try:
            if self.url:
                self._call("DELETE", "", timeout=30)
        finally:
            end_driver(self.driver)
