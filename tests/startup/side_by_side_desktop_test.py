#!/usr/bin/env python3
"""Two development networks on free ports, each with a real launcher of its own, side by side (run
under xvfb-run and dbus-run-session).

  side_by_side_desktop_test.py <launcher executable> <repository root> <output directory> <build host URL>...

Each launcher gets its network's addresses in its environment, and nothing else. Both run at the same
time; each checks the connectivity, signs in, lists the servers, checks for a launcher update and
repairs the `main` client from nothing, and its page shows the sign-in pictures. Then every network
must have served exactly one launcher: one password sign-in, each client file once; the page's
pictures came from its own content network; and the addresses the build was made with (its
development defaults), where this test listens and counts, were never reached.
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Devnet, Launcher, end_in_time, http, wait_until  # noqa: E402

EXE = ""
ROOT = ""
OUT = ""
BUILD_HOSTS = []
PASSWORD = "devnet-password"


class Listeners:
    """Counts the connections made to the given loopback ports (those that are free to listen on)."""

    def __init__(self, ports):
        self.counts = {}
        self.socks = []
        self.busy = []
        self.lock = threading.Lock()
        for port in sorted(set(ports)):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                self.busy.append(port)
                continue
            s.listen(64)
            self.socks.append(s)
            self.counts[port] = 0
            threading.Thread(target=self._accept, args=(s, port), daemon=True).start()

    def _accept(self, s, port):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            with self.lock:
                self.counts[port] += 1
            conn.close()

    def close(self):
        for s in self.socks:
            s.close()


def port_of(url):
    parts = urllib.parse.urlsplit(url)
    return parts.port or (443 if parts.scheme == "https" else 80)


class SideBySideTest(unittest.TestCase):
    def test_two_networks_each_with_its_launcher_never_meet(self):
        listeners = Listeners(port_of(u) for u in BUILD_HOSTS)
        if listeners.busy:
            print(f"side by side: ports in use elsewhere, not counted: {listeners.busy}", file=sys.stderr)
        nets, launchers, homes = [], [], []
        try:
            nets = [Devnet(ROOT), Devnet(ROOT)]
            for net in nets:
                homes.append(tempfile.mkdtemp(prefix="tavrolin-side-by-side-"))
                # No session bus: nothing of the machine's own keyring is touched.
                launchers.append(Launcher(EXE, homes[-1], env={
                    **net.launcher_env, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(homes[-1], "no-bus")}))
            for net in nets:
                net.call("DELETE", "/requests")

            # Both launchers at work at once.
            results, errors = [None, None], []

            def work(i):
                try:
                    results[i] = self.play(launchers[i], nets[i])
                except BaseException as e:  # reported on the main thread
                    errors.append(e)

            threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(240)
            if errors:
                raise errors[0]

            for net, (files, pictures) in zip(nets, results):
                content = net.ready["content_url"]
                self.assertTrue(pictures, "the page showed pictures")
                for url in pictures:
                    self.assertTrue(url.startswith(content + "/"), f"picture {url} not from {content}")
                fetched = [r["path"] for r in net.call("GET", "/requests?service=content&path=/minecraft/client/main/files/*")]
                self.assertEqual(sorted(fetched), sorted(f"/minecraft/client/main/files/{sha}" for sha in files),
                                 "each client file fetched once, by this network's launcher only")
                sign_ins = net.call("GET", "/requests?service=api&method=POST&path=/api/v1/auth/token")
                self.assertEqual(len(sign_ins), 1, "one password sign-in per network")
            self.assertEqual({p: n for p, n in listeners.counts.items() if n}, {},
                             "connections to the build's own development addresses")
        finally:
            for launcher in launchers:
                launcher.quit()
            for i, home in enumerate(homes):
                log = os.path.join(home, ".tavrolin-dev", "launcherdata", "logs", "launcher.log")
                if os.path.isfile(log):
                    shutil.copy(log, os.path.join(OUT, f"launcher-{i}.log"))
                shutil.rmtree(home, ignore_errors=True)
            for net in nets:
                net.stop()
            listeners.close()

    def play(self, launcher, net):
        """Runs one launcher through its network; returns (the main client's file digests, the URLs of
        the pictures the page loaded)."""
        status = launcher.app("CheckConnectivity")
        self.assertEqual((status["internet_status"], status["api_status"], status["cdn_status"]),
                         ("online", "online", "online"), status)
        launcher.element(".signin-window", timeout=60)
        # The sign-in pictures were not only asked for: the web view showed them (over HTTPS).
        def pictures():
            out = launcher.run("const imgs = [...document.images].filter(i => i.src.includes('/launcher/static/'));"
                               "await Promise.all(imgs.map(i => i.decode().catch(() => null)));"
                               "return imgs.filter(i => i.naturalWidth > 0).map(i => i.src);")
            return out["value"] if out["ok"] else None
        shown = {"value": wait_until(pictures, 30, "the sign-in pictures shown")}
        launcher.app("AuthLogin", "player", PASSWORD, False)
        codes = [s["code"] for s in launcher.app("GetServers", "minecraft")]
        self.assertIn("main", codes)
        update = launcher.app("CheckLauncherUpdate")
        self.assertIn("update_available", update)
        repair = launcher.app("RepairMinecraftClient", "main")
        self.assertTrue(repair["healthy"], repair)
        # Every client file, and the Java runtime before them: nothing was installed.
        self.assertEqual(repair["downloadedFiles"], repair["totalFiles"] + 1, repair)
        status, _, text = http("GET", net.ready["content_url"] + "/launcher/manifest/main")
        self.assertEqual(status, 200)
        manifest = json.loads(text)
        files = [f["sha256"] for f in manifest["files"]]
        self.assertEqual(len(files), repair["totalFiles"])
        files.append(manifest["runtime"]["sha256"])  # the Java runtime's archive comes from there too
        out = launcher.run("return performance.getEntriesByType('resource').map(e => e.name)"
                           ".filter(n => /\\.png(\\?|$)/.test(n));")
        self.assertTrue(out["ok"], out)
        return files, out["value"] + shown["value"]


if __name__ == "__main__":
    EXE, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    BUILD_HOSTS = sys.argv[4:]
    os.makedirs(OUT, exist_ok=True)
    end_in_time(400)
    unittest.main(argv=sys.argv[:1], verbosity=2)
