#!/usr/bin/env python3
"""Every screen of the launcher in its real window, in Russian and English, dark and light, against
a freshly started development network (run under xvfb-run on a private D-Bus session):

  gallery.py <launcher> <repository root> <output directory>

Each screen is reached once, the way a player reaches it, and photographed in the four looks
(<output directory>/NN-screen-language-theme.png). Fails when a screen cannot be reached.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import walks  # noqa: E402
from walks import Window  # noqa: E402
from desktop import pids_of, wait_until  # noqa: E402

PASSWORD = walks.PASSWORD
LOOKS = (("ru", "dark"), ("ru", "light"), ("en", "dark"), ("en", "light"))
SCREENS = ("install-page", "start-up-card", "sign-in", "second-factor", "recovery-codes", "server-list",
           "client-dialog", "settings", "launch-overlay", "console", "crash-help", "ban-notice", "error-screen",
           "update-card")


class Gallery(walks.WithNetwork):
    prefix = "tavrolin-gallery"

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tavrolin-gallery-home-")
        self.window = None
        self.reached = []

    def tearDown(self):
        self.close()
        for pid in pids_of(self.home, "Tavrolin"):
            os.kill(pid, 9)
        shutil.rmtree(self.home, ignore_errors=True)
        print("gallery: " + ", ".join(self.reached), flush=True)

    def open(self, exe=None, args=("--automation", "dev")):
        self.close()
        self.window = Window(exe or walks.EXE, self.home, self.devnet.launcher_env, ("auth:success",), args=args)
        return self.window

    def close(self):
        if self.window:
            self.window.quit()
            self.window = None
        wait_until(lambda: not pids_of(self.home, "Tavrolin"), 30, "the launcher to end")

    @staticmethod
    def path(screen, language, theme):
        return os.path.join(walks.OUT, f"{SCREENS.index(screen) + 1:02d}-{screen}-{language}-{theme}.png")

    def photograph(self, screen):
        """The screen in the four looks; the look it was in is put back afterwards."""
        w = self.window
        before = w.ok("GetLauncherSettings")
        for language, theme in LOOKS:
            w.settings(language=language, theme=theme)
            wait_until(lambda: w.run("return document.documentElement.lang;")["value"].startswith(language), 10,
                       f"the page in {language}")
            time.sleep(0.6)  # transitions
            with open(self.path(screen, language, theme), "wb") as f:
                f.write(w.screenshot())
        w.ok("SaveLauncherSettings", before)
        self.reached.append(screen)

    def xclick(self, xpath, timeout=20):
        self.window.click(xpath, timeout, using="xpath")

    def test_every_screen(self):
        steps = [self.install_page, self.start_up_card, self.sign_in_second_factor_and_recovery_codes,
                 self.main_window_screens, self.the_game, self.ban_notice, self.error_screen, self.update_card]
        # GALLERY_FROM=error_screen starts at that step (each step from the start-up card on needs the
        # ones before it, up to the error screen, which starts afresh)
        names = [s.__name__ for s in steps]
        start = names.index(os.environ["GALLERY_FROM"]) if os.environ.get("GALLERY_FROM") else 0
        for step in steps[start:]:
            step()

    def install_page(self):
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        copy = os.path.join(downloads, "Tavrolin")
        shutil.copy2(walks.EXE, copy)
        w = self.open(copy, args=("--automation",))
        w.element(".install-page, .install", timeout=60)
        self.photograph("install-page")
        self.close()

    def start_up_card(self):
        fault = self.devnet.call("POST", "/faults", {"service": "api", "path": "/*", "mode": "drop"})
        try:
            w = self.open()
            wait_until(lambda: w.run("return !!document.querySelector('.startup-card, .card-title');")["value"], 60,
                       "the start-up card")
            time.sleep(3)
            self.photograph("start-up-card")
        finally:
            self.devnet.call("DELETE", f"/faults/{fault['id']}")

    def sign_in_second_factor_and_recovery_codes(self):
        w = self.window
        w.element(".signin-window", timeout=60)
        time.sleep(1.5)
        self.photograph("sign-in")
        w.type("input[name='login']", "lastcode")
        w.type("input[name='password']", PASSWORD)
        self.xclick("//button[normalize-space(.)='Войти']")
        w.element("input[name='code']", timeout=30)
        self.photograph("second-factor")
        self.xclick("//*[@role='tab'][contains(., 'Резерв')]")
        digest = __import__("hashlib").sha256(b"recovery-code\nlastcode\n0").hexdigest().upper()
        w.type("input[name='code']", f"{digest[:4]}-{digest[4:8]}")
        self.xclick("//button[normalize-space(.)='Подтвердить']")
        self.xclick("//button[normalize-space(.)='Создать новые коды']", timeout=30)
        w.element(".recovery-codes li", timeout=30)
        self.photograph("recovery-codes")
        self.xclick("//button[normalize-space(.)='Я сохранил коды']")
        w.element(".main-window", timeout=60)

    def main_window_screens(self):
        w = self.window
        wait_until(lambda: not w.run("return !!document.querySelector('.boot-overlay');")["value"], 30, "the boot overlay to go")
        self.xclick("//button[.//*[contains(@class,'server-item-name')][normalize-space(.)='Tavrolin Main']]")
        time.sleep(1)
        self.photograph("server-list")
        self.xclick("//button[normalize-space(.)='Настройки клиента']")
        w.element("[role='dialog'] input[type='range']", timeout=20)
        self.photograph("client-dialog")
        self.xclick("//*[@role='dialog']//button[normalize-space(.)='Отмена']")
        self.xclick("//button[normalize-space(.)='Настройки']")
        w.element(".settings-page")
        self.photograph("settings")
        self.xclick("//button[normalize-space(.)='Серверы']")

    def the_game(self):
        w = self.window
        # the client's first file is held back long enough for the four pictures of the overlay
        self.devnet.call("POST", "/faults", {"service": "content", "path": "/minecraft/client/main/*", "mode": "stall",
                                             "delay_ms": 20000, "times": 1})
        started = len(self.devnet.call("GET", "/games"))
        self.xclick("//button[contains(@class,'play-button')]")
        w.element(".launch-overlay.visible", timeout=20)
        time.sleep(1.5)
        self.photograph("launch-overlay")
        game = wait_until(lambda: self.devnet.call("GET", "/games")[started:], 120, "the game to start")[-1]
        self.devnet.call("POST", f"/games/{game['game_id']}/print", {"lines": [
            "[12:00:09] [Render thread/WARN]: Gallery: a warning as the game prints it",
            "[12:00:10] [Render thread/ERROR]: Gallery: an error as the game prints it"]})
        self.xclick("//button[contains(@class,'console-button')]", timeout=30)
        w.element("[role='log'] .console-line", timeout=30)
        time.sleep(1)
        self.photograph("console")
        self.xclick("//*[@role='dialog']//button[@aria-label='Закрыть']")
        self.devnet.call("POST", f"/games/{game['game_id']}/print", {"stream": "stderr", "lines": [
            'Exception in thread "Render thread" java.lang.OutOfMemoryError: Java heap space']})
        self.devnet.call("POST", f"/games/{game['game_id']}/exit", {"exit_code": 1, "after_ms": 500})
        w.element("[role='dialog'] .crash-diagnosis-title", timeout=30)
        self.photograph("crash-help")
        self.xclick("//*[@role='dialog']//footer//button[normalize-space(.)='Закрыть']")

    def ban_notice(self):
        w = self.window
        self.xclick("//button[contains(@class,'user-menu-button')]")
        self.xclick("//button[@role='menuitem'][normalize-space(.)='Выйти']")
        w.element(".signin-window", timeout=30)
        w.type("input[name='login']", "banned")
        w.type("input[name='password']", PASSWORD)
        self.xclick("//button[normalize-space(.)='Войти']")
        w.element("[role='alertdialog']", timeout=60)
        time.sleep(1)
        self.photograph("ban-notice")

    def update_card(self):
        self.close()
        # a release the launcher takes, whose download stops half way
        artefact = os.path.join(self.home, "Tavrolin-next")
        shutil.copy2(walks.EXE, artefact)
        version = "9.9.9"
        self.devnet.call("POST", "/releases", {"version": version, "artifact_path": artefact, "sequence": 2})
        path = f"/launcher/releases/stable/{version}/Tavrolin.exe"
        fault = self.devnet.call("POST", "/faults", {"service": "content", "path": path, "mode": "stall_body",
                                                     "after_bytes": os.path.getsize(artefact) // 2, "times": 1})
        try:
            w = self.open()
            wait_until(lambda: "50%" in (w.run("return document.body.innerText;")["value"] or ""), 90, "the update at 50%")
            self.photograph("update-card")
        finally:
            self.close()
            self.devnet.call("DELETE", f"/faults/{fault['id']}")

    def error_screen(self):
        """What the player sees when the page fails to draw: the server list throws as it draws (a
        stand-in for any fault of a component), in each look (the error screen keeps the page's)."""
        for language, theme in LOOKS:
            w = self.open()
            w.element(".main-window, .signin-window", timeout=60)
            if w.run("return !!document.querySelector('.main-window');")["value"]:
                w.ok("AuthLogout")
                w.element(".signin-window", timeout=30)
            w.settings(language=language, theme=theme)
            w.run("const map = Array.prototype.map; Array.prototype.map = function (...args) {"
                  " if (this.length && this[0] && typeof this[0] === 'object' && 'max_online' in this[0])"
                  "  throw new Error('a drawing fault'); return map.apply(this, args); }; return null;")
            w.fill("input[name='login']", "player")
            w.fill("input[name='password']", PASSWORD)
            self.xclick("//button[@type='submit']")
            wait_until(lambda: w.run("return !!document.querySelector('.titlebar-mini') && !document.querySelector('.boot-overlay');")
                       ["value"], 30, "the error screen")
            # the pointer off the page (a title's tooltip from the last click would stand over the picture)
            w.post("/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                             "actions": [{"type": "pointerMove", "origin": "viewport", "x": 1, "y": 640}]}]})
            time.sleep(1.5)
            with open(self.path("error-screen", language, theme), "wb") as f:
                f.write(w.screenshot())
            w.ok("AuthLogout")
        self.reached.append("error-screen")


if __name__ == "__main__":
    walks.EXE, walks.ROOT, walks.OUT = (os.path.abspath(p) for p in sys.argv[1:4])
    os.makedirs(walks.OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
