#!/usr/bin/env python3
"""The installation, second starts and links with the real launcher on an X display (run under
xvfb-run and dbus-run-session).

  install_desktop_test.py <launcher executable>

A fresh HOME receives a copy of the built launcher in ~/Downloads, as a player's download would be.
WebDriver starts that copy, which shows the install page; pressing its button installs the launcher
into ~/.tavrolin, starts the installed copy and quits. A second start of the installed launcher then
hands "focus" to the running one and ends; a start with a tavrolin:// link hands the link over. A
development run of the downloaded copy takes no instance lock and registers no link handler.
"""
import json
import os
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


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not running any more.
    return "State:\tZ" not in read(f"/proc/{pid}/status")


class Home:
    """A player's fresh home with the downloaded launcher."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tavrolin-install-")
        self.env = dict(os.environ, HOME=self.home, NO_AT_BRIDGE="1")
        for name in list(self.env):
            if name.startswith("TAVROLIN_") or name.startswith("XDG_") and name not in ("XDG_RUNTIME_DIR",):
                self.env.pop(name)
        self.download = os.path.join(self.home, "Downloads", "Tavrolin")
        os.makedirs(os.path.dirname(self.download))
        shutil.copy2(EXE, self.download)
        self.root = os.path.join(self.home, ".tavrolin")
        self.started = []  # pids of launchers this test is responsible for

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def log(self, dev=False):
        return read(self.path(".tavrolin-dev" if dev else ".tavrolin", "launcherdata", "logs", "launcher.log"))

    def primary_pid(self):
        text = read(os.path.join(self.root, "launcherdata", "misc", "launcher.mutex")).strip()
        return int(text) if text.isdigit() else 0

    def close(self):
        for pid in self.started:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)


class InstallFlowTest(unittest.TestCase):
    def setUp(self):
        self.h = Home()
        self.addCleanup(self.h.close)

    def webdriver_install(self):
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.h.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (driver.terminate(), driver.wait(10)))

        def ready():
            try:
                return request("GET", base + "/status", timeout=2)["value"]["ready"]
            except Exception:
                return False

        wait_until(ready, 20, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.h.download, "args": ["--automation"]}}}}
        session = request("POST", base + "/session", caps, timeout=90)["value"]["sessionId"]
        url = f"{base}/session/{session}"

        def find(css):
            try:
                out = request("POST", url + "/element", {"using": "css selector", "value": css}, timeout=10)
                return list(out["value"].values())[0]
            except AssertionError:
                return None

        wait_until(lambda: find("form.install-page button[type=submit]"), 90, "the install page")
        installer = self.h.primary_pid()
        self.assertGreater(installer, 0, "the downloaded copy holds the instance lock while it runs")
        self.assertEqual(os.path.realpath(f"/proc/{installer}/exe"), os.path.realpath(self.h.download))
        value = request("POST", url + "/execute/sync",
                        {"script": "return document.querySelector('#install-directory').value;", "args": []})["value"]
        self.assertEqual(value, self.h.root)
        # Press the button in the page (the launcher may quit before the script's answer arrives).
        try:
            request("POST", url + "/execute/sync", {"script": "setTimeout(() => document.querySelector("
                                                              "'form.install-page button[type=submit]').click(), 0);"
                                                              " return true;", "args": []}, timeout=30)
        except Exception:
            pass
        try:
            wait_until(lambda: not alive(installer), 60, "the installer to quit")
        except AssertionError as e:
            raise AssertionError(f"{e}; log:\n{self.h.log()[-4000:]}") from None
        try:
            request("DELETE", url, timeout=10)
        except Exception:
            pass
        return installer

    def wait_for_log(self, text, what, seconds=20):
        """Waits for a record of the launcher's log; on a time-out the end of the log goes with the failure."""
        try:
            wait_until(lambda: text in self.h.log(), seconds, what)
        except AssertionError as e:
            raise AssertionError(f"{e}; log:\n{self.h.log()[-6000:]}") from None

    def test_install_then_second_starts_and_links(self):
        installer = self.webdriver_install()
        target = os.path.join(self.h.root, "Tavrolin")
        self.assertTrue(os.access(target, os.X_OK), "the installed executable")
        self.assertEqual(os.path.getsize(target), os.path.getsize(self.h.download))
        for entry in (self.h.path("Downloads", "Tavrolin.desktop"), self.h.path("Desktop", "Tavrolin.desktop"),
                      self.h.path(".local", "share", "applications", "Tavrolin.desktop"),
                      self.h.path(".local", "share", "applications", "tavrolin-launcher.desktop")):
            self.assertTrue(os.path.exists(entry), entry)
        config = json.loads(read(self.h.path(".config", "Tavrolin", "launcher-location.json")))
        self.assertEqual(config["root"], self.h.root)

        # The installed copy is now running as the primary.
        primary = wait_until(lambda: (lambda p: p if p and p != installer and alive(p) else 0)(self.h.primary_pid()),
                             60, "the installed launcher to become primary")
        self.h.started.append(primary)
        self.assertEqual(os.path.realpath(f"/proc/{primary}/exe"), os.path.realpath(target))
        wait_until(lambda: "DOM ready" in self.h.log() and "protocol handler registered scheme=tavrolin" in self.h.log(),
                   60, "the installed launcher's page")

        # A second start hands "focus" over and ends without a window.
        second = subprocess.run([target], env=self.h.env, timeout=60, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait_for_log("instance command delivered to application command=focus", "the running launcher to receive focus")
        self.assertEqual(self.h.primary_pid(), primary)

        # A start with a link hands the link over.
        linked = subprocess.run([target, "tavrolin://mcl?server=Survival"], env=self.h.env, timeout=60,
                                capture_output=True)
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.wait_for_log("protocol event delivered to frontend target=mcl server=survival",
                          "the running launcher to emit protocol:open")

        os.kill(primary, signal.SIGTERM)
        wait_until(lambda: not alive(primary), 30, "the installed launcher to stop")
        misc = os.path.join(self.h.root, "launcherdata", "misc")
        self.assertFalse(os.path.exists(os.path.join(misc, "launcher.mutex")))
        self.assertFalse(os.path.lexists(os.path.join(misc, "launcher.sock")))

    def test_development_run_takes_no_lock_and_registers_nothing(self):
        proc = subprocess.Popen([self.h.download, "dev"], env=self.h.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.h.started.append(proc.pid)
        try:
            wait_until(lambda: "DOM ready" in self.h.log(dev=True) or proc.poll() is not None, 90, "the page to load")
            self.assertIsNone(proc.poll(), "the launcher ended on its own")
            misc = self.h.path(".tavrolin-dev", "launcherdata", "misc")
            self.assertFalse(os.path.exists(os.path.join(misc, "launcher.process.lock")))
            self.assertFalse(os.path.lexists(os.path.join(misc, "launcher.sock")))
            self.assertFalse(os.path.exists(self.h.path(".local", "share", "applications", "tavrolin-launcher.desktop")))
            self.assertNotIn("acquiring launcher instance", self.h.log(dev=True))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
