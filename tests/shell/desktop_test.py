#!/usr/bin/env python3
"""End-to-end tests of the real launcher executable on an X display (run under xvfb-run).

  desktop_test.py <launcher executable> <output directory>

Every test starts a launcher of its own with --automation through WebKitWebDriver, in a fresh
temporary HOME, and drives its page: the bridge answers calls and raises events, results reach only
the document that made the call (also across a reload), the page stays confined (other frames,
other local servers, refused addresses), and the fixed windows show at their sizes (checked with
xwininfo and a screenshot). Plain runs end with SIGTERM and with queued calls and must stop normally.
"""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import free_port, launcher_windows, pids_of, request, wait_until  # noqa: E402

EXE = ""
OUT = ""


def processes_of(home):
    """(pid, command name) of every process running with the given HOME."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/comm") as f:
                found.append((int(pid), f.read().strip()))
        except OSError:
            continue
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
    """Each test gets a new launcher (a new WebDriver session) with a HOME of its own."""

    @classmethod
    def setUpClass(cls):
        cls.driver_env = Env()
        port = free_port()
        cls.base = f"http://127.0.0.1:{port}"
        cls.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=cls.driver_env.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            try:
                return request("GET", cls.base + "/status", timeout=2)["value"]["ready"]
            except Exception:
                return False

        wait_until(ready, 20, "WebKitWebDriver")

    @classmethod
    def tearDownClass(cls):
        cls.driver.terminate()
        cls.driver.wait(10)
        cls.driver_env.close()

    def setUp(self):
        # WebKitWebDriver starts the launcher with its own environment: the HOME of this test
        # reaches the launcher through a wrapper script.
        self.env = Env()
        wrapper = os.path.join(self.env.home, "launcher.sh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexport HOME='{self.env.home}'\nexec '{EXE}' \"$@\"\n")
        os.chmod(wrapper, 0o755)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation", "dev"]}}}}
        self.session = request("POST", self.base + "/session", caps, timeout=90)["value"]["sessionId"]
        self.url = f"{self.base}/session/{self.session}"

    def tearDown(self):
        try:
            request("DELETE", self.url, timeout=30)
        except Exception:
            pass
        finally:
            self.env.close()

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

    def test_failed_calls_reject_with_the_message_and_kind(self):
        self.wait_for_bridge()
        out = self.run_async("""
            const errors = [], kinds = [];
            for (const call of [
              () => window.tavrolin.app.GetClientSettings("bad code!"),
              () => window.tavrolin.app.GetClientSettings(),
              () => window.tavrolin.app.GetClientSettings(5),
              () => window.tavrolin.app.SaveLauncherSettings("not an object"),
            ]) {
              try { await call(); errors.push("resolved"); } catch (e) { errors.push(e.message); kinds.push(e.kind); }
            }
            let signedOut = null;
            try { await window.tavrolin.app.AuthMe(); } catch (e) { signedOut = {kind: e.kind, code: e.code}; }
            return {errors, kinds, signedOut, unknown: typeof window.tavrolin.app.NoSuchOperation};
        """)
        self.assertEqual(out["kinds"], ["invalid_argument"] * 4)
        self.assertEqual(out["signedOut"], {"kind": "not_found", "code": "no_stored_session"})
        self.assertEqual(out["errors"][0], "invalid server code")
        self.assertEqual(out["errors"][1], "GetClientSettings takes 1 argument, got 0")
        self.assertEqual(out["errors"][2], "GetClientSettings: argument 1 must be a string")
        self.assertNotIn(out["errors"][3], ("resolved", ""))
        self.assertNotIn("json.exception", out["errors"][3])
        self.assertEqual(out["unknown"], "undefined")

    def test_embedded_files_carry_their_size_and_the_page_keeps_what_it_uses(self):
        self.wait_for_bridge()
        out = self.run_async("""
            const answer = await fetch("/index.html");
            const bytes = (await answer.arrayBuffer()).byteLength;
            const fonts = await document.fonts.load("700 15px Nunito");
            localStorage.setItem("probe", "kept");
            const canvas = document.createElement("canvas");
            const draw = canvas.getContext("2d");
            draw.fillStyle = "#102030";
            draw.fillRect(0, 0, 4, 4);
            return {length: answer.headers.get("Content-Length"), bytes, fonts: fonts.length,
                    storage: localStorage.getItem("probe"), pixel: Array.from(draw.getImageData(1, 1, 1, 1).data)};
        """)
        self.assertEqual(out["length"], str(out["bytes"]))
        self.assertGreater(out["bytes"], 0)
        self.assertGreater(out["fonts"], 0, "the embedded Nunito font did not load")
        self.assertEqual(out["storage"], "kept")
        self.assertEqual(out["pixel"], [16, 32, 48, 255])
        # One web process serves the window.
        web = [pid for pid, comm in processes_of(self.env.home) if comm.startswith("WebKitWebProc")]
        self.assertEqual(len(web), 1, web)

    def test_navigation_stays_on_the_embedded_origin(self):
        self.wait_for_bridge()
        out = self.run_async("""
            window.location.href = "http://127.0.0.1:9/elsewhere";
            await new Promise((r) => setTimeout(r, 500));
            return window.location.href;
        """)
        self.assertTrue(out.startswith("tavrolin://app/"), out)

    def settle(self):
        """Waits until the page's own start-up has shown its first window, so that it does not
        show a window of its choice in the middle of a test's."""
        wait_until(lambda: re.search(r"window (restored, DPI-normalized and centered|normalization failed)",
                                     self.env.log()), 60, "the page's first window")

    def execute(self, script):
        return request("POST", self.url + "/execute/sync", {"script": script, "args": []})["value"]

    def page_ready(self, marker):
        """True once a new document (without `marker`) has its bridge."""
        try:
            return self.execute(f"return !window.{marker} && !!(window.tavrolin && window.tavrolin.app);")
        except AssertionError:
            return False  # the document is being replaced

    def test_results_reach_only_the_document_that_made_the_call(self):
        self.wait_for_bridge()
        # A large log makes every diagnostics export slow, so that the first document's exports are
        # still queued or running when it is replaced and its successor makes its calls.
        self.run_async("""
            const text = "z".repeat(7900);
            for (let round = 0; round < 30; round++) {
              const batch = [];
              for (let i = 0; i < 50; i++) batch.push(window.tavrolin.app.LogFrontend({level: "info", message: text}));
              await Promise.all(batch);
            }
            return null;""")
        # A fresh document numbers its calls from the start again, like the one after it will.
        self.execute("window.__log_written = true; location.reload(); return null;")
        wait_until(lambda: self.page_ready("__log_written"), 30, "the page after the first reload")
        self.execute("""
            window.__first = true;
            for (let i = 0; i < 64; i++) window.tavrolin.app.ExportDiagnostics().catch(() => {});
            for (let i = 0; i < 30; i++) window.tavrolin.app.GetMemoryLimits().catch(() => {});
            location.reload();
            return null;""")
        wait_until(lambda: self.page_ready("__first"), 30, "the reloaded page")
        out = self.run_async("""
            const calls = [];
            for (let i = 0; i < 150; i++) calls.push(window.tavrolin.app.GetLauncherVersion());
            return await Promise.all(calls);""")
        self.assertEqual(out, ["1.0.31"] * 150)
        # Events still reach the new document.
        got = self.run_async("""
            const got = new Promise((resolve) => {
              const off = window.tavrolin.runtime.on("launcher:settings-changed", (p) => { off(); resolve(p); });
            });
            await window.tavrolin.app.ResetLauncherSettings();
            return await Promise.race([got, new Promise((_, no) => setTimeout(() => no(new Error("no event")), 10000))]);""")
        self.assertEqual(got["theme"], "dark")

    def test_oversized_messages_are_refused_before_they_reach_the_launcher(self):
        self.wait_for_bridge()
        out = self.run_async("""
            let error = "";
            try { await window.tavrolin.app.LogFrontend({level: "info", message: "huge-record " + "x".repeat(4000000)}); }
            catch (e) { error = e.message; }
            // Straight to the message handler, past the page's bridge.
            window.webkit.messageHandlers.tavrolin.postMessage(
              JSON.stringify({doc: "x", id: 1, op: "LogFrontend", args: [{message: "raw-huge " + "y".repeat(4000000)}]}));
            return {error, maximised: typeof (await window.tavrolin.runtime.isMaximised())};""")
        self.assertEqual(out["error"], "LogFrontend: the call is too large")
        self.assertEqual(out["maximised"], "boolean")
        wait_until(lambda: re.search(r"bridge message dropped: \d+ characters, over the limit", self.env.log()), 10,
                   "the refusal in the log")
        self.assertNotIn("huge-record", self.env.log())
        self.assertNotIn("raw-huge", self.env.log())

    def test_other_frames_cannot_call_for_the_page(self):
        self.wait_for_bridge()
        out = self.run_async("""
            const frame = document.createElement("iframe");
            document.body.appendChild(frame);
            await new Promise((r) => setTimeout(r, 200));
            const handler = frame.contentWindow.webkit.messageHandlers.tavrolin;
            const settings = {theme: "light", language: "en", developerMode: true, gameLaunchBehavior: "tray"};
            // A frame announcing itself as a new document, then calling with its own token.
            handler.postMessage(JSON.stringify({doc: "forged", id: 1, op: "runtime.attach", args: []}));
            handler.postMessage(JSON.stringify({doc: "forged", id: 2, op: "SaveLauncherSettings", args: [settings]}));
            await new Promise((r) => setTimeout(r, 1000));
            return await window.tavrolin.app.GetLauncherSettings();""")
        self.assertEqual(out["theme"], "dark")
        self.assertFalse(out["developerMode"])
        log = self.env.log()
        self.assertIn("bridge message dropped: the page announced itself already", log)
        self.assertIn('bridge message dropped: not from the launcher page op="SaveLauncherSettings"', log)

    def test_the_page_cannot_reach_other_local_servers(self):
        self.wait_for_bridge()
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"secret")

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            out = self.run_async(f"""
                try {{ const r = await fetch("http://127.0.0.1:{server.server_port}/x"); return await r.text(); }}
                catch (e) {{ return "refused"; }}""")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(out, "refused")
        self.assertEqual(hits, [])

    def web_processes(self):
        """The web processes of this test's launcher (found by the HOME they inherited)."""
        return pids_of(self.env.home, "WebKitWebProcess")

    def test_a_crashing_page_is_reloaded_a_few_times_then_the_launcher_quits(self):
        # WebDriver loses the page with its process; the log shows each new load.
        booted = "DOM ready; centering window"
        wait_until(lambda: booted in self.env.log(), 30, "the page's start")
        for round in range(1, 4):
            for pid in wait_until(self.web_processes, 10, "the page's web process"):
                os.kill(pid, signal.SIGKILL)
            wait_until(lambda: self.env.log().count(booted) == round + 1, 30, f"the page's start after crash {round}")
        for pid in wait_until(self.web_processes, 10, "the page's web process"):
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: "launcher stopped normally" in self.env.log(), 30, "the launcher to quit")
        log = self.env.log()
        self.assertEqual(log.count("; reloading"), 3)
        self.assertIn("again; not reloading, quitting", log)

    def test_quitting_rejects_calls_that_have_not_started(self):
        self.wait_for_bridge()
        try:
            self.execute("""
                for (let i = 0; i < 256; i++) window.tavrolin.app.ExportDiagnostics().catch(() => {});
                window.tavrolin.runtime.quit();
                return null;""")
        except AssertionError:
            pass  # the launcher may be gone before WebDriver has read the script's answer
        wait_until(lambda: "launcher stopped normally" in self.env.log(), 60, "the launcher to stop")
        log = self.env.log()
        exported = log.count("launcher diagnostics exported")
        rejected = re.search(r"(\d+) queued page calls rejected at quit", log)
        self.assertIsNotNone(rejected, "no queued call was left to reject")
        self.assertGreater(int(rejected.group(1)), 0)
        self.assertLess(exported, 256)

    def test_refused_addresses_are_logged_without_their_content(self):
        self.wait_for_bridge()
        self.run_async("""
            location.href = "data:text/html,<script>window.leaked = 'data-secret-in-script'</script>";
            await new Promise((r) => setTimeout(r, 500));
            return null;""")
        wait_until(lambda: "navigation refused url=data:text/html (" in self.env.log(), 10, "the refusal in the log")
        self.assertNotIn("data-secret-in-script", self.env.log())
        self.assertTrue(self.execute("return location.href;").startswith("tavrolin://app/"))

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

        def pixel(px, py):
            return subprocess.run(["convert", shot, "-format", f"%[pixel:p{{{px},{py}}}]", "info:"],
                                  capture_output=True, text=True, check=True).stdout

        # The window is painted: its middle is not the colour of the empty screen around it. The first
        # paint at the new size follows the resize by a moment, so the screen is read until it shows.
        def painted():
            subprocess.run(["import", "-window", "root", shot], check=True)
            return pixel(x + width // 2, y + height // 2) != pixel(max(x - 5, 0), max(y - 5, 0))

        wait_until(painted, 10, "the main window painted at its new size")
        dims = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True, check=True).stdout
        self.assertEqual(dims.split(), [str(sw), str(sh)])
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
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)  # further arguments pick tests
