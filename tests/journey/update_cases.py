#!/usr/bin/env python3
"""The launcher's self-update where it is hard, in the real window with real artefacts (scripts/test-update-cases
runs it the way scripts/test-journey runs the journey, with the same arguments):

  update_cases.py <launcher> <next launcher> <next version> <tray watcher output> <repository root> <output directory>

Each case has a fresh HOME with the launcher installed in it and a freshly started development network; the
player's side is the journey's (tests/journey/journey.py), reused as it is. The artefacts are real programs:
the next build with its embedded page broken, a program the system's loader cannot start, and the next
build itself. Each case leaves its screenshots and the launcher's log in <output directory>/<case>/.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey  # noqa: E402
from player import pids_of, wait_until  # noqa: E402

ARTEFACTS = ""
OLD_VERSION = ""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def page_that_cannot_boot(next_exe, out):
    """The next build with its embedded page pointing at a script that is not there: the document loads,
    nothing of the page runs. The page is embedded byte for byte, so the same change a broken bundle
    would make is made in a copy of the build."""
    with open(next_exe, "rb") as f:
        data = f.read()
    found = re.findall(rb'<script type="module" crossorigin src="/assets/(index-[A-Za-z0-9_-]+)\.js"', data)
    assert len(found) == 1, f"the embedded page's script tag: {found!r}"
    broken = data.replace(b'src="/assets/' + found[0] + b'.js"', b'src="/assets/' + b"x" * len(found[0]) + b'.js"')
    assert broken != data and len(broken) == len(data)
    with open(out, "wb") as f:
        f.write(broken)
    os.chmod(out, 0o755)
    return out


def program_the_loader_cannot_start(work):
    """A program of this machine that needs a library nobody has: linked against a stand-in that is
    then removed, as a release built against a library the player's system lacks."""
    src = os.path.join(work, "needs.c")
    with open(src, "w") as f:
        f.write("int tavrolin_missing(void) { return 0; }\n")
    main = os.path.join(work, "main.c")
    with open(main, "w") as f:
        f.write("int tavrolin_missing(void);\nint main(void) { return tavrolin_missing(); }\n")
    lib = os.path.join(work, "libtavrolin-missing.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, "-Wl,-soname,libtavrolin-missing.so.1", src], check=True)
    exe = os.path.join(work, "Tavrolin-unstartable")
    subprocess.run(["cc", "-o", exe, main, "-L" + work, "-ltavrolin-missing"], check=True)
    os.remove(lib)
    return exe


class UpdateCases(journey.Journey):
    """The journey's player, HOME and network, one fresh set per case."""

    def setUp(self):
        # The journey writes its screenshots and log into its output directory: one per case here.
        journey.OUT = os.path.join(OUTPUT, self._testMethodName.removeprefix("case_"))
        os.makedirs(journey.OUT, exist_ok=True)
        super().setUp()
        self.install()

    def run(self, result=None):
        # The journey marks a failure for its diagnostics from inside its one test; every case here does.
        method = getattr(self, self._testMethodName)

        def marked():
            try:
                method()
            except BaseException:
                self.failed = True
                raise
        setattr(self, self._testMethodName, marked)
        return super().run(result)

    # --- helpers ---

    def install(self):
        """The launcher installed in ~/.tavrolin as the install page leaves it (the executable and the
        location config); the journey shows the install page itself."""
        os.makedirs(self.root)
        shutil.copy2(journey.EXE, self.installed)
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "Tavrolin")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "launcher-location.json"), "w") as f:
            json.dump({"root": self.root}, f)

    def misc(self, name):
        return os.path.join(self.root, "launcherdata", "misc", name)

    def json_file(self, name):
        try:
            with open(self.misc(name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def start_record(self, version, after=0):
        """Where the start record of `version` after `after` ends in the log, or None."""
        m = re.compile(rf"\[app\] launcher started .*\bversion={re.escape(version)}(\s|$)", re.M).search(self.log(), after)
        return m.end() if m else None

    def downloads(self, release):
        """The requests for a published release's artefact."""
        path = urllib.parse.urlsplit(release["url"]).path
        return [r for r in self.devnet.call("GET", f"/requests?service=content&path={path}") if r["method"] == "GET"]

    def installed_is(self, exe):
        return sha256(self.installed) == sha256(exe)

    def publish(self, version, artefact, sequence, **more):
        return self.devnet.call("POST", "/releases", {"version": version, "artifact_path": artefact,
                                                      "sequence": sequence, **more})

    def reaches_sign_in(self, limit):
        """The launcher started now shows its sign-in form, past the start-up card, within `limit` s."""
        start = time.monotonic()
        w = self.open_window()
        w.wait_text("Авторизация", limit)
        w.wait_gone("//*[contains(@class,'boot-overlay')]", max(1, limit - (time.monotonic() - start)))
        took = time.monotonic() - start
        self.assertLess(took, limit)
        return took

    def ends_all(self):
        if self.window:
            self.window.close()
            self.window = None
        for pid in pids_of(self.home, "Tavrolin"):
            journey.end_process(pid)

    # --- the cases ---

    def case_a_page_that_cannot_boot_is_rolled_back(self):
        """The new version runs but its page never boots: it never confirms its health, the helper rolls
        it back at the deadline, and the old version runs again within 60 s of the new one's start."""
        artefact = page_that_cannot_boot(journey.NEXT_EXE, os.path.join(ARTEFACTS, "Tavrolin-broken-page"))
        self.publish(journey.NEXT_VERSION, artefact, 1)
        w = self.open_window()
        w.wait_text("Обновление лаунчера", 60)
        self.screen.shot("update-card")
        new_at = wait_until(lambda: self.start_record(journey.NEXT_VERSION), 120,
                            f"the launcher {journey.NEXT_VERSION} to start")
        new_started = time.monotonic()
        self.window.close()
        self.window = None
        self.screen.shot("new-version-page-does-not-boot")
        wait_until(lambda: self.start_record(OLD_VERSION, new_at), 75, f"the launcher {OLD_VERSION} to run again")
        back_in = time.monotonic() - new_started
        self.assertLess(back_in, 60, "the old version runs again within 60 s")
        self.main_window_shown()
        self.screen.shot("old-version-runs-again")
        self.assertTrue(self.installed_is(journey.EXE), "the old executable is back")
        last = self.json_file("launcher_update_last.json")
        self.assertEqual((last["status"], last["version"]), ("failed", journey.NEXT_VERSION))
        self.assertEqual(last["failureReason"], "updated launcher did not confirm health before timeout")
        self.assertIn("launcher update rolled back", self.log())
        self.facts["back_in_seconds"] = round(back_in, 1)

    def case_b_a_program_that_cannot_start_is_rolled_back_once(self):
        """The new version cannot even start (the loader misses a library): rolled back at once with the
        loader's own words on record, and not downloaded again at the next start."""
        artefact = program_the_loader_cannot_start(ARTEFACTS)
        release = self.publish(journey.NEXT_VERSION, artefact, 1)
        self.open_window()
        # A small artefact is fetched and swapped within a fraction of a second: the update card may
        # be gone before the page is read, so the update is followed in the log.
        wait_until(lambda: "launcher update workflow started" in self.log(), 60, "the update to start")
        wait_until(lambda: "launcher update rolled back" in self.log(), 90, "the rollback")
        self.window.close()
        self.window = None
        rolled_back = self.log().find("launcher update rolled back")
        wait_until(lambda: self.start_record(OLD_VERSION, rolled_back), 30, f"the launcher {OLD_VERSION} to run again")
        self.main_window_shown()
        self.screen.shot("rolled-back")
        last = self.json_file("launcher_update_last.json")
        self.assertTrue(last["failureReason"].startswith(
            "updated launcher exited before health confirmation (exit status 127): "), last["failureReason"])
        self.assertIn("libtavrolin-missing.so.1: cannot open shared object file", last["failureReason"])
        self.assertTrue(self.installed_is(journey.EXE))
        fetched = len(self.downloads(release))
        self.assertGreater(fetched, 0)
        # The next start: the release is held back, the player goes on to sign-in.
        self.ends_all()
        self.reaches_sign_in(30)
        self.screen.shot("next-start-signs-in")
        self.assertEqual(len(self.downloads(release)), fetched, "downloaded again")
        self.assertIn("launcher update release temporarily deferred", self.log())
        failures = self.json_file("launcher_update_failures.json")
        entry = [e for e in failures["releases"] if e["sequence"] == 1]
        self.assertEqual([e.get("rollbacks") for e in entry], [1], failures)
        self.assertEqual(len(re.findall(r"launcher update rolled back", self.log())), 1)
        self.assertTrue(self.installed_is(journey.EXE))

    def case_c_refused_releases_let_the_player_in(self):
        """A lower version under a higher sequence (the network withdrawing a release), and a switch to
        another channel whose first release carries its own, lower sequence: each start reaches the
        sign-in form within 30 s and installs nothing."""
        own = self.publish(OLD_VERSION, journey.EXE, 2)  # the installed build: its trust is recorded
        self.reaches_sign_in(30)
        state = self.misc("launcher_release_state.json")
        wait_until(lambda: os.path.exists(state), 10, "the trust state")
        self.ends_all()
        lower = self.publish("1.0.30", journey.NEXT_EXE, 3)
        seen = len(self.log())
        took = self.reaches_sign_in(30)
        self.screen.shot("lower-version-refused")
        self.assertIn("signed launcher downgrade refused: remote version 1.0.30 is below current", self.log()[seen:])
        self.facts["lower_version_seconds"] = round(took, 1)
        self.ends_all()
        self.devnet.call("PUT", "/capabilities", {"launcher": {"channel": "beta",
                                                               "version_url": "/launcher/releases/beta/latest"}})
        beta = self.publish(OLD_VERSION, journey.EXE, 1, channel="beta")
        seen = len(self.log())
        took = self.reaches_sign_in(30)
        self.screen.shot("channel-switched")
        self.assertNotIn("release refused", self.log()[seen:])
        self.facts["channel_switch_seconds"] = round(took, 1)
        self.ends_all()
        self.assertTrue(self.installed_is(journey.EXE), "nothing was installed")
        for release in (own, lower, beta):
            self.assertEqual(self.downloads(release), [], release["url"])
        with open(state) as f:
            channels = json.load(f)["channels"]
        self.assertEqual((channels["stable"]["sequence"], channels["beta"]["sequence"]), (2, 1))
        self.assertIsNone(self.json_file("launcher_update_last.json"))

    def case_d_a_release_swapped_after_the_check_is_not_installed(self):
        """The release document changes between the check and the install: the install is refused, the
        second document's artefact is never fetched, and the player goes on to sign-in."""
        first = self.publish(journey.NEXT_VERSION, journey.NEXT_EXE, 1)
        second = self.publish("1.0.99", program_the_loader_cannot_start(ARTEFACTS), 2, after_reads=1)
        took = self.reaches_sign_in(60)
        self.screen.shot("swapped-release-refused")
        self.assertIn("launcher release changed since the update check", self.log())
        self.assertEqual(self.downloads(second), [])
        self.assertEqual(self.downloads(first), [], "nothing downloaded once the document changed")
        self.assertTrue(self.installed_is(journey.EXE))
        self.assertIsNone(self.json_file("launcher_update_active.json"))
        self.facts["sign_in_seconds"] = round(took, 1)

    def case_e_a_trickle_ends_within_its_bound(self):
        """A content host that sends the artefact at 3 B/s: the download ends at its overall bound, the
        release is held back with the reason, and the player goes on to sign-in. The bound is ten
        minutes; development builds take a shorter one from TAVROLIN_DEV_UPDATE_DOWNLOAD_SECONDS (a
        release build ignores it), so the case shows the bound kept with 20 s."""
        bound = 20
        self.env["TAVROLIN_DEV_UPDATE_DOWNLOAD_SECONDS"] = str(bound)
        release = self.publish(journey.NEXT_VERSION, journey.NEXT_EXE, 1)
        self.devnet.call("POST", "/faults", {"service": "content", "path": urllib.parse.urlsplit(release["url"]).path,
                                             "mode": "slow_body", "bytes_per_second": 3})
        w = self.open_window()
        w.wait_text("Обновление лаунчера", 60)
        card = time.monotonic()
        self.screen.shot("update-card-at-3-bytes-a-second")
        w.wait_text("Авторизация", bound + 60)
        w.wait_gone("//*[contains(@class,'boot-overlay')]", 30)
        took = time.monotonic() - card
        # The bound, and the check before and the page's own steps after it.
        self.assertGreater(took, bound - 5)
        self.assertLess(took, bound + 20)
        w.find("//*[contains(@class,'toast-message')][starts-with(normalize-space(.), 'Не удалось обновить лаунчер: ')]",
               20, "the toast naming the failure")
        self.screen.shot("signed-in-screen-after-the-bound")
        self.assertTrue(self.installed_is(journey.EXE))
        self.assertIsNone(self.json_file("launcher_update_active.json"))
        failures = self.json_file("launcher_update_failures.json")
        self.assertEqual([(e["sequence"], e["rollbacks"]) for e in failures["releases"]], [(1, 0)], failures)
        self.assertTrue(self.downloads(release))
        self.facts["bound_seconds"] = bound
        self.facts["card_to_sign_in_seconds"] = round(took, 1)


if __name__ == "__main__":
    EXE, NEXT_EXE, NEXT_VERSION, TRAY, ROOT, OUTPUT = sys.argv[1:7]
    journey.EXE, journey.NEXT_EXE, journey.TRAY, journey.ROOT, OUTPUT = (
        os.path.abspath(p) for p in (EXE, NEXT_EXE, TRAY, ROOT, OUTPUT))
    journey.NEXT_VERSION = NEXT_VERSION
    with open(os.path.join(journey.ROOT, "CMakeLists.txt")) as f:
        OLD_VERSION = re.search(r"project\(TavrolinLauncher VERSION ([0-9.]+)", f.read()).group(1)
    ARTEFACTS = tempfile.mkdtemp(prefix="tavrolin-update-cases-")
    try:
        loader = unittest.TestLoader()
        loader.testMethodPrefix = "case_"
        only = sys.argv[7:]  # case names to run, all when none
        suite = unittest.TestSuite(t for t in loader.loadTestsFromTestCase(UpdateCases)
                                   if not only or any(n in t._testMethodName for n in only))
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        shutil.rmtree(ARTEFACTS, ignore_errors=True)
    sys.exit(0 if ok else 1)
