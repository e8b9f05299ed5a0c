#!/usr/bin/env python3
"""The walks that only a WebKit window can judge, in the launcher's own window against a freshly
started development network (CTest runs this under xvfb-run on a private D-Bus session):

  walks.py <launcher> <repository root> <output directory>

- a double click on Play starts the launch and does not cancel it;
- the skin head is drawn from the content host, which sends no CORS header;
- toasts stand over no enabled control (settings reset, the client dialog's maintenance);
- light-theme text, sampled from screenshots of the window, reaches 4.5:1 (the title over the sign-in
  pictures, the code field's placeholder, the memory warning, white on the danger fill, the settings page);
- screen readers: the server list keeps its list role, selects are named by label and value, help
  markers are reachable and described, and only the overlay's status line is live.

On the way every event the page receives and the results of the operations the walk calls are
recorded in <output directory>/payloads.json, for the payload contract (frontend/contract/).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Devnet, Keyring, Launcher, launcher_windows, request, wait_until  # noqa: E402
import pixels  # noqa: E402

EXE = ROOT = OUT = ""
PASSWORD = "devnet-password"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TEXT_CONTRAST = 4.5


def probes_script():
    """The page-side probes the Chromium walks use (frontend/browser/probes.ts), as one script."""
    esbuild = os.path.join(ROOT, "frontend", "node_modules", ".bin", "esbuild")
    return subprocess.run([esbuild, os.path.join(ROOT, "frontend", "browser", "probes.ts"), "--bundle",
                           "--format=iife", "--global-name=__tavrolinProbes", "--target=es2020", "--log-level=warning"],
                          capture_output=True, text=True, check=True, timeout=60).stdout


class Window(Launcher):
    """The launcher's window with what the walks need beyond the shared session: every event and the
    results of the walk's own calls recorded, pointer actions, screenshots, the probes."""

    def __init__(self, exe, home, env, events, args=("--automation", "dev")):
        super().__init__(exe, home, events=events, env=env, args=args)
        self.results = []
        self.probes = probes_script()

    def probe(self, name, *args):
        out = self.run(f"if (!window.__tavrolinProbes) {{ {self.probes}; window.__tavrolinProbes = __tavrolinProbes; }}"
                       f"return window.__tavrolinProbes.{name}(...{json.dumps(list(args))});")
        if not out["ok"]:
            raise AssertionError(f"probe {name}: {out['error']}")
        return out["value"]

    def call(self, op, *args):
        """Calls an operation through the page's bridge; records and returns its result, or the failure
        ({message, kind, code?, retryAfterMs?}) as the page receives it."""
        out = self.run(f"try {{ return {{ok: true, value: await window.tavrolin.app.{op}(...{json.dumps(list(args))})}}; }}"
                       " catch (e) { const f = {message: e.message, kind: e.kind};"
                       " if (e.code !== undefined) f.code = e.code; if (e.retryAfterMs !== undefined) f.retryAfterMs = e.retryAfterMs;"
                       " return {ok: false, value: f}; }")
        if not out["ok"]:
            raise AssertionError(f"{op}: {out['error']}")
        self.results.append({"op": op, "ok": out["value"]["ok"], "value": out["value"]["value"]})
        return out["value"]

    def ok(self, op, *args):
        out = self.call(op, *args)
        if not out["ok"]:
            raise AssertionError(f"{op} failed: {out['value']}")
        return out["value"]

    def fill(self, css, text):
        """Replaces what an input holds with `text`, typed as keystrokes."""
        element = self.element(css)
        self.post(f"/element/{element}/clear", {})
        self.post(f"/element/{element}/value", {"text": text})

    def xpath(self, path, timeout=20):
        return self.element(path, timeout, using="xpath")

    def screenshot(self, element=None, inset=False):
        """A PNG of the window, or of one element in it, as the X server shows it (WebKit's own
        screenshots wait for a rendering update that an idle page may never have)."""
        windows = wait_until(launcher_windows, 20, "the launcher's window")
        width, height, x, y = max(windows, key=lambda w: w[0] * w[1])
        if element:
            box = request("POST", self.url + "/execute/sync", {
                "script": "const r = arguments[0].getBoundingClientRect();"
                          # inside the rounded corners and the border, where only the element's own fill is
                          " const s = getComputedStyle(arguments[0]); const i = arguments[1] ? Math.ceil("
                          "  parseFloat(s.borderTopLeftRadius) * 0.3 + parseFloat(s.borderTopWidth)) + 1 : 0;"
                          " return [r.left + i, r.top + i, r.width - 2 * i, r.height - 2 * i].map(Math.round);",
                "args": [{ELEMENT: element}, inset]})["value"]
            x, y, width, height = x + box[0], y + box[1], box[2], box[3]
        return subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", "png:-"],
                              capture_output=True, check=True, timeout=30).stdout

    def post(self, path, body):
        return request("POST", self.url + path, body, timeout=60)

    def settings(self, **changes):
        s = self.ok("GetLauncherSettings")
        saved = self.ok("SaveLauncherSettings", {**s, **changes})
        if "theme" in changes:
            wait_until(lambda: self.run("return document.documentElement.dataset.theme;")["value"] == changes["theme"],
                       10, f"the {changes['theme']} theme")
        return saved

    def press(self, element):
        """One press and release of the primary button on the middle of `element`."""
        self.post("/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0},
                                                        {"type": "pointerDown", "button": 0},
                                                        {"type": "pointerUp", "button": 0}]}]})

    def computed(self, element, what):
        """WebKit's own accessibility answer for an element ("role" or "label")."""
        try:
            return request("GET", f"{self.url}/element/{element}/computed{what}", timeout=30)["value"]
        except AssertionError:
            return None


class WithNetwork(unittest.TestCase):
    """One keyring and one development network for every case of a class."""
    keyring_home = keyring = devnet = None
    prefix = "tavrolin-webkit"

    @classmethod
    def setUpClass(cls):
        cls.keyring_home = tempfile.mkdtemp(prefix=f"{cls.prefix}-keyring-")
        try:
            cls.keyring = Keyring(cls.keyring_home)
            cls.devnet = Devnet(ROOT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.devnet:
                cls.devnet.stop()
        finally:
            if cls.keyring:
                cls.keyring.stop()
            shutil.rmtree(cls.keyring_home, ignore_errors=True)


class Walks(WithNetwork):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tavrolin-webkit-home-")
        self.events = json.loads(subprocess.run([EXE, "--list-bindings"], capture_output=True, text=True, check=True,
                                                timeout=20).stdout)["events"]
        # A slow double click for the desktop (as players may set it), so that the two presses of one
        # stay one double click however busy this machine is between them.
        gtk = os.path.join(self.home, ".config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-double-click-time=2000\n")
        self.window = Window(EXE, self.home, self.devnet.launcher_env, self.events)
        self.shots = 0

    def tearDown(self):
        w = self.window
        try:
            recorded = {"events": w.events(clear=False) or [], "results": w.results}
            with open(os.path.join(OUT, "payloads.json"), "w") as f:
                json.dump(recorded, f, indent=1, ensure_ascii=False)
        finally:
            w.quit()
            shutil.rmtree(self.home, ignore_errors=True)

    def shot(self, name):
        self.shots += 1
        with open(os.path.join(OUT, f"{self.shots:02d}-{name}.png"), "wb") as f:
            f.write(self.window.screenshot())

    def assert_text_contrast(self, xpath, what):
        """Samples the text's pixels and its background from a screenshot of the element."""
        w = self.window
        element = w.xpath(xpath)
        png = w.screenshot(element, inset=True)
        value, text, background = pixels.text_contrast(png)
        print(f"webkit: contrast of {what}: {value:.2f}:1 ({text} on {background})", flush=True)
        name = "".join(c if c.isalnum() else "-" for c in what)[:40]
        with open(os.path.join(OUT, f"contrast-{name}.png"), "wb") as f:
            f.write(png)
        self.assertGreaterEqual(round(value, 2), TEXT_CONTRAST,
                                f"{what}: text {text} on {background} is {value:.2f}:1")
        return value

    def toasts_cover_nothing(self, what):
        time.sleep(0.4)  # past the toasts' slide-in
        self.assertEqual(self.window.probe("controlsUnderToasts"), [], f"controls under the toasts after {what}")

    def test_walks_in_the_launchers_window(self):
        w = self.window
        w.element(".signin-window", timeout=30)
        w.settings(theme="light", language="ru")
        # A refused password, as the page receives it.
        refused = w.call("AuthLogin", "player", "not-the-password", False)
        self.assertFalse(refused["ok"], refused)
        self.assertIsInstance(refused["value"].get("kind"), str)

        # The title over the sign-in pictures, light theme.
        time.sleep(1.5)  # the first picture fades in
        self.shot("signin-light")
        self.assert_text_contrast("//*[contains(@class,'signin-window')]//*[contains(@class,'titlebar-title')]",
                                  "the title over the sign-in pictures")

        # The second factor's field shows the code's form as its placeholder.
        w.type("input[name='login']", "totp")
        w.type("input[name='password']", PASSWORD)
        w.click("//button[normalize-space(.)='Войти']", using="xpath")
        w.element("input[name='code']", timeout=30)
        w.run("document.activeElement && document.activeElement.blur(); return null;")
        self.assert_text_contrast("//input[@name='code']", "the placeholder of the code field")
        w.click("//a[contains(@class,'back-link')]", using="xpath")

        # Sign in as the player, who has a skin.
        w.fill("input[name='login']", "player")
        w.fill("input[name='password']", PASSWORD)
        w.click("//button[normalize-space(.)='Войти']", using="xpath")
        w.element(".main-window", timeout=60)
        wait_until(lambda: not w.run("return !!document.querySelector('.boot-overlay');")["value"], 30, "the boot overlay to go")
        for op, args in (("AuthMe", ()), ("AuthCheckSession", ()), ("GetServers", ("minecraft",)),
                         ("GetLauncherSettings", ()), ("GetMemoryLimits", ()), ("GetClientSettings", ("classic",)),
                         ("CheckConnectivity", ()), ("GetMinecraftProcessState", ()), ("GetMinecraftConsole", ()),
                         ("GetLauncherVersion", ()), ("IsCanonicalLauncher", ()), ("GetLauncherInstallState", ()),
                         ("CheckLauncherUpdate", ())):
            w.call(op, *args)

        self.the_skin_head_is_drawn()
        self.screen_reader_roles_and_names()
        self.toasts_and_contrast_in_settings()
        self.toasts_and_contrast_in_the_client_dialog()
        self.a_double_click_on_play()

    def the_skin_head_is_drawn(self):
        w = self.window
        head = w.element(".titlebar .skin-head", timeout=20)
        # drawn: the head's pixels are more than the title bar behind an empty canvas
        drawn = wait_until(lambda: (lambda png: (png if len(set(pixels.decode(png)[2])) > 4 else None))(w.screenshot(head)),
                           20, "the skin head to be drawn")
        w.run("const c = document.querySelector('.titlebar .skin-head'); c.getContext('2d').clearRect(0, 0, c.width, c.height);")
        cleared = w.screenshot(head)
        self.assertNotEqual(pixels.decode(drawn)[2], pixels.decode(cleared)[2], "the head is drawn")
        # the content host sends no CORS header: the page cannot read the picture back, so keeps none
        kept = w.run("return Object.keys(localStorage).filter((k) => k.startsWith('tavrolin.launcher.skin.'));")["value"]
        self.assertEqual(kept, [])

    def screen_reader_roles_and_names(self):
        w = self.window
        servers = w.element(".server-list")
        # WebKit drops the list role of a list styled without markers unless the role is given
        self.assertEqual(w.computed(servers, "role"), "list")
        self.assertGreater(w.run("return document.querySelectorAll('.server-list > li').length;")["value"], 1)
        w.click("//button[normalize-space(.)='Настройки']", using="xpath")
        select = w.element(".select-button")
        # WebKit's own name for it: the label and the value
        label = w.computed(select, "label")
        self.assertRegex(label, r"^Тема (Тёмная|Светлая|Как в системе)$")
        w.click("//button[normalize-space(.)='Серверы']", using="xpath")

    def toasts_and_contrast_in_settings(self):
        w = self.window
        w.click("//button[normalize-space(.)='Настройки']", using="xpath")
        w.element(".settings-page")
        self.assert_text_contrast("//button[contains(@class,'danger-button')]", "white on the danger button")
        for xpath, what in (("(//*[contains(@class,'settings-row-label')])[1]", "a settings label"),
                            ("(//*[contains(@class,'settings-section')]//h2)[1]", "a settings heading")):
            self.assert_text_contrast(xpath, what)
        w.click("//button[contains(@class,'danger-button')]", using="xpath")
        w.element(".toast.visible")
        self.shot("settings-reset-toast")
        self.toasts_cover_nothing("the settings reset")
        w.settings(theme="light")
        w.click("//button[normalize-space(.)='Серверы']", using="xpath")

    def toasts_and_contrast_in_the_client_dialog(self):
        w = self.window
        w.click("//button[.//*[contains(@class,'server-item-name')][normalize-space(.)='Classic']]", using="xpath")
        w.click("//button[normalize-space(.)='Настройки клиента']", using="xpath")
        dialog = "//*[@role='dialog'][@aria-label='Настройки клиента']"
        w.element(dialog + "//input[@type='range']", using="xpath")
        w.element(".tooltip-marker")
        described = w.run("const m = document.querySelector('.tooltip-marker'); m.focus();"
                          "return [document.activeElement === m, (m.getAttribute('aria-describedby') || '').split(' ')"
                          ".map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim()];")["value"]
        self.assertTrue(described[0], "the help marker takes the focus")
        self.assertTrue(described[1], "the help marker is described by its help")
        # memory above what the machine allows: the warning
        memory = f"{dialog}//input[@type='text' or @inputmode='numeric']"
        w.post(f"/element/{w.xpath(memory)}/clear", {})
        w.post(f"/element/{w.xpath(memory)}/value", {"text": "999999\t"})
        w.element(dialog + "//*[contains(@class,'field-warning')]", using="xpath")
        self.shot("client-dialog-memory-warning-light")
        self.assert_text_contrast(dialog + "//*[contains(@class,'field-warning')]", "the memory warning")
        w.click(dialog + "//button[normalize-space(.)='Проверить файлы']", using="xpath")
        w.element(".toast.visible", timeout=120)
        time.sleep(0.5)
        self.shot("client-dialog-check-toast")
        self.toasts_cover_nothing("the client check")
        w.click(dialog + "//button[normalize-space(.)='Отмена']", using="xpath")

    def a_double_click_on_play(self):
        w = self.window
        seen = len(w.events(clear=False))
        # the client's first file is held back, so that the launch is still running at the second press
        self.devnet.call("POST", "/faults", {"service": "content", "path": "/minecraft/client/main/*", "mode": "stall",
                                             "delay_ms": 4000, "times": 1})
        w.click("//button[.//*[contains(@class,'server-item-name')][normalize-space(.)='Tavrolin Main']]", using="xpath")
        w.xpath("//h1[normalize-space(.)='Tavrolin Main']")
        play = w.element(".play-button")
        w.run("window.__playClicks = []; document.addEventListener('click', (e) => {"
              " if (e.target.closest && e.target.closest('.play-button')) window.__playClicks.push(e.detail); }, true);")
        # the two presses of one double click, the second once the button has become Cancel (within
        # the desktop's double-click time, set long above, so that WebKit counts it as the second click)
        w.press(play)
        wait_until(lambda: w.run("const b = document.querySelector('.play-button');"
                                 " return b.textContent === 'Отменить' && !b.disabled;")["value"], 5, "Cancel")
        w.press(w.element(".play-button"))
        time.sleep(1.0)
        # WebKit saw one double click: the second press counts as its second click
        self.assertEqual(w.run("return window.__playClicks;")["value"], [1, 2])
        names = [e["name"] for e in w.events(clear=False)[seen:]]
        self.assertNotIn("launch:cancelled", names)
        self.assertIn("launch:stage", names)
        self.assertEqual(w.run("return document.querySelector('.play-button').textContent;")["value"], "Отменить")
        w.element(".launch-overlay.visible")
        self.shot("launching-light")
        self.assertEqual(w.probe("liveRegionsIn", ".launch-overlay"), ["launch-message clamp-2"])
        self.assert_text_contrast("//*[contains(@class,'launch-overlay')]//button[contains(@class,'launch-cancel')]",
                                  "the overlay's Cancel")
        # the launch runs on to the game
        games = wait_until(lambda: self.devnet.call("GET", "/games"), 120, "the game to start")
        w.element(".console-button", timeout=30)
        w.call("GetMinecraftProcessState")
        w.call("GetMinecraftConsole")
        self.devnet.call("POST", f"/games/{games[-1]['game_id']}/stop", {"exit_code": 0})
        wait_until(lambda: "minecraft:exited" in [e["name"] for e in w.events(clear=False)[seen:]], 30, "the game's exit")
        w.call("VerifyMinecraftClient", "main")


if __name__ == "__main__":
    EXE, ROOT, OUT = (os.path.abspath(p) for p in sys.argv[1:4])
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
