#!/usr/bin/env python3
"""End-to-end tests of the real launcher executable on an X display (run under xvfb-run).

  desktop_test.py <launcher executable> <output directory>

A WebDriver session through WebKitWebDriver starts the launcher with --automation and drives its
page: the bridge answers GetLauncherVersion, saving launcher settings raises the settings-changed
event, and ShowMainWindow shows the window at the main size (checked with xwininfo and a
screenshot). A plain run is then ended with SIGTERM and must stop normally. HOME is a temporary
directory throughout.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import free_port, request, wait_until  # noqa: E402

EXE = ""
OUT = ""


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


def screen_size():
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    w = int(re.search(r"Width: (\d+)", info).group(1))
    h = int(re.search(r"Height: (\d+)", info).group(1))
    return w, h


class Env:
    """A temporary HOME for one launcher run."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tavrolin-desktop-")
        self.env = dict(os.environ, HOME=self.home, NO_AT_BRIDGE="1")
        for name in ("TAVROLIN_DATA_ROOT", "TAVROLIN_LOCATION_CONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env.pop(name, None)

    def log(self):
        path = os.path.join(self.home, ".tavrolin-dev", "launcherdata", "logs", "launcher.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)


class WebDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = Env()
        port = free_port()
        cls.base = f"http://127.0.0.1:{port}"
        cls.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=cls.env.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            try:
                return request("GET", cls.base + "/status", timeout=2)["value"]["ready"]
            except Exception:
                return False

        wait_until(ready, 20, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": EXE, "args": ["--automation", "dev"]}}}}
        cls.session = request("POST", cls.base + "/session", caps, timeout=90)["value"]["sessionId"]
        cls.url = f"{cls.base}/session/{cls.session}"

    @classmethod
    def tearDownClass(cls):
        try:
            request("DELETE", cls.url, timeout=30)
        finally:
            cls.driver.terminate()
            cls.driver.wait(10)
            cls.env.close()

    def run_async(self, body):
        """Runs `body` (an async function body) in the page; returns its value or fails with its error."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async () => {{ {body} }})().then(v => done({{ok: true, value: v}}),"
                  " e => done({ok: false, error: String(e && e.message || e)}));")
        out = request("POST", self.url + "/execute/async", {"script": script, "args": []})["value"]
        self.assertTrue(out["ok"], out.get("error"))
        return out["value"]

    def wait_for_bridge(self):
        wait_until(lambda: request("POST", self.url + "/execute/sync",
                                   {"script": "return !!(window.tavrolin && window.tavrolin.app);", "args": []})["value"],
                   30, "the page bridge")

    def test_version_through_the_bridge(self):
        self.wait_for_bridge()
        self.assertEqual(self.run_async("return await window.tavrolin.app.GetLauncherVersion();"), "1.0.31")

    def test_saving_settings_raises_the_settings_changed_event(self):
        self.wait_for_bridge()
        out = self.run_async("""
            const got = new Promise((resolve) => {
              const off = window.tavrolin.runtime.on("launcher:settings-changed", (p) => { off(); resolve(p); });
            });
            const saved = await window.tavrolin.app.SaveLauncherSettings(
              {theme: " LIGHT ", language: "EN", developerMode: true, gameLaunchBehavior: "Tray"});
            const event = await Promise.race([got, new Promise((_, no) => setTimeout(() => no(new Error("no event")), 10000))]);
            return {saved, event, again: await window.tavrolin.app.GetLauncherSettings()};
        """)
        expected = {"theme": "light", "language": "en", "developerMode": True, "gameLaunchBehavior": "tray"}
        self.assertEqual(out["saved"], expected)
        self.assertEqual(out["event"], expected)
        self.assertEqual(out["again"], expected)

    def test_failed_calls_reject_with_the_message(self):
        self.wait_for_bridge()
        out = self.run_async("""
            const errors = [];
            for (const call of [
              () => window.tavrolin.app.GetClientSettings("bad code!"),
              () => window.tavrolin.app.GetClientSettings(),
              () => window.tavrolin.app.SaveLauncherSettings("not an object"),
            ]) {
              try { await call(); errors.push("resolved"); } catch (e) { errors.push(e.message); }
            }
            return {errors, unknown: typeof window.tavrolin.app.NoSuchOperation};
        """)
        self.assertEqual(out["errors"][0], "invalid server code")
        self.assertIn("takes 1 argument", out["errors"][1])
        self.assertNotIn(out["errors"][2], ("resolved", ""))
        self.assertEqual(out["unknown"], "undefined")

    def test_navigation_stays_on_the_embedded_origin(self):
        self.wait_for_bridge()
        out = self.run_async("""
            window.location.href = "http://127.0.0.1:9/elsewhere";
            await new Promise((r) => setTimeout(r, 500));
            return window.location.href;
        """)
        self.assertTrue(out.startswith("tavrolin://app/"), out)

    def settle(self):
        """Shows the window once and waits until the page has stopped writing to the log: a page
        that becomes visible may go on with its start-up and show a window of its own choice."""
        self.run_async("await window.tavrolin.app.ShowMainWindow(); return null;")
        last = [None, time.monotonic()]

        def quiet():
            text = self.env.log()
            if text != last[0]:
                last[0], last[1] = text, time.monotonic()
            return time.monotonic() - last[1] > 1.5

        wait_until(quiet, 30, "the page to settle")

    def test_fixed_windows_shrink_and_grow(self):
        self.wait_for_bridge()
        self.settle()
        for op, size in (("ShowMainWindow", (1010, 650)), ("ShowUpdateWindow", (314, 112)),
                         ("ShowInstallWindow", (660, 500))):
            self.run_async(f"await window.tavrolin.app.{op}(); return null;")
            try:
                windows = wait_until(lambda: [w for w in launcher_windows() if w[:2] == size], 20,
                                     f"a mapped {size[0]}x{size[1]} window titled Tavrolin after {op}")
            except AssertionError as e:
                raise AssertionError(f"{e}; windows now: {launcher_windows()}") from None
            sw, sh = screen_size()
            self.assertEqual(windows[0][2:], ((sw - size[0]) // 2, (sh - size[1]) // 2), op)

    def test_show_main_window_shows_the_main_size_centred(self):
        self.wait_for_bridge()
        self.settle()
        self.run_async("await window.tavrolin.app.ShowMainWindow(); return null;")
        windows = wait_until(lambda: [w for w in launcher_windows() if w[:2] == (1010, 650)], 20,
                             "a mapped 1010x650 window titled Tavrolin")
        width, height, x, y = windows[0]
        sw, sh = screen_size()
        self.assertEqual((x, y), ((sw - width) // 2, (sh - height) // 2))
        shot = os.path.join(OUT, "main-window.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        dims = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True, check=True).stdout
        self.assertEqual(dims.split(), [str(sw), str(sh)])
        # The window is painted: its middle is not the colour of the empty screen around it.
        def pixel(px, py):
            return subprocess.run(["convert", shot, "-format", f"%[pixel:p{{{px},{py}}}]", "info:"],
                                  capture_output=True, text=True, check=True).stdout
        self.assertNotEqual(pixel(x + width // 2, y + height // 2), pixel(max(x - 5, 0), max(y - 5, 0)))
        self.assertTrue(self.run_async("return typeof (await window.tavrolin.runtime.isMaximised()) === 'boolean';"))


class PlainRunTest(unittest.TestCase):
    def test_sigterm_stops_the_launcher_normally(self):
        env = Env()
        try:
            proc = subprocess.Popen([EXE, "dev"], env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: "DOM ready; centering window" in env.log() or proc.poll() is not None,
                           60, "the page to load")
                self.assertIsNone(proc.poll(), "the launcher ended on its own")
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(30), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            log = env.log()
            self.assertIn("termination signal received; quitting", log)
            self.assertIn("launcher stopped normally", log)
            self.assertTrue(os.path.isdir(os.path.join(env.home, ".tavrolin-dev", "launcherdata", "webview")))
        finally:
            env.close()


if __name__ == "__main__":
    EXE, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
