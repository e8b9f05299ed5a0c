#!/usr/bin/env python3
"""The player's journey through the real launcher (scripts/test-journey runs it, under xvfb-run on a
private D-Bus session with a StatusNotifierItem watcher and an unlocked keyring).

  journey.py <launcher> <next launcher> <next version> <tray watcher output> <repository root> <output directory>

A fresh HOME and XDG folders, a freshly started development network, and the page driven the way a
player drives it (clicks and typing on the rendered controls): install from the downloaded copy, sign
in with a second factor, the server list, play `main` with the window going to the tray and coming
back, verify and repair the client, sign out and in through the browser, an update to the next
version published on the network, and the failure paths (a wrong password, the API gone, a banned
account). On the way the game's console shows its output while it runs, the crash help explains an
out-of-memory crash and offers a crash report, and closing the window while the game runs keeps its
launch session renewed. Each step leaves a screenshot in the output directory (NN-step.png).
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
from player import (NETWORK_VARIABLES, Devnet, Screen, Window, by_text, end_process, http, literal, pids_of,  # noqa: E402
                    pss_kib, wait_until)

EXE = NEXT_EXE = NEXT_VERSION = TRAY = ROOT = OUT = ""
PASSWORD = "devnet-password"
MAIN_SIZE = (1010, 650)


def button(text):
    return by_text(text, "button")


def bus_name_owned(name):
    """Whether `name` has an owner on the session bus (the tray icon's item while it is shown)."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                         capture_output=True, text=True, timeout=10)
    return out.stdout.strip() == "(true,)"


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Journey(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        self.home = tempfile.mkdtemp(prefix="tavrolin-journey-home-")
        os.chmod(self.home, 0o700)
        h = self.home
        self.env = dict(os.environ, HOME=h, XDG_CONFIG_HOME=f"{h}/.config", XDG_DATA_HOME=f"{h}/.local/share",
                        XDG_CACHE_HOME=f"{h}/.cache", XDG_RUNTIME_DIR=f"{h}/.run",
                        BROWSER=f"{h}/.journey-browser.sh", NO_AT_BRIDGE="1")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        for name in ("TAVROLIN_DATA_ROOT", "TAVROLIN_LOCATION_CONFIG", *NETWORK_VARIABLES):
            self.env.pop(name, None)
        # The system browser: records the address it was asked to open.
        self.opened = f"{h}/.journey-opened"
        with open(self.env["BROWSER"], "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        os.chmod(self.env["BROWSER"], 0o755)
        # ... and is the desktop's default handler of web links and of text files (logs, crash reports).
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "journey-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Journey browser\n"
                    f"Exec={self.env['BROWSER']} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;text/x-log;\n")
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=journey-browser.desktop\n"
                    "x-scheme-handler/https=journey-browser.desktop\ntext/plain=journey-browser.desktop\n"
                    "text/x-log=journey-browser.desktop\n")
        self.root = os.path.join(h, ".tavrolin")
        self.installed = os.path.join(self.root, "Tavrolin")
        self.screen = Screen(OUT)
        self.devnet = Devnet(ROOT)
        # The launcher (and every copy of it that it starts) talks to this network only.
        self.env.update(self.devnet.launcher_env)
        self.window = None
        self.facts = {}
        self.failed = False

    def tearDown(self):
        try:
            if self.window and self.failed:
                # What the page showed and said when the journey stopped.
                with open(os.path.join(OUT, "failure-page.txt"), "w") as f:
                    f.write(self.window.text())
                self.screen.shot("failure")
            with open(os.path.join(OUT, "launcher.log"), "w") as f:
                f.write(self.log())
        except Exception as e:  # the diagnostics never hide the failure
            print(f"journey: no diagnostics: {e}", flush=True)
        try:
            if self.window:
                self.window.close()
        finally:
            for pid in pids_of(self.home, "Tavrolin"):
                end_process(pid)
            self.devnet.stop()
            shutil.rmtree(self.home, ignore_errors=True)
            self.facts["seconds"] = round(time.monotonic() - self.started, 1)
            with open(os.path.join(OUT, "facts.json"), "w") as f:
                json.dump(self.facts, f, indent=1)
            print("journey: " + json.dumps(self.facts), flush=True)

    # --- helpers ---

    def log(self):
        try:
            with open(os.path.join(self.root, "launcherdata", "logs", "launcher.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def open_window(self, exe=None):
        self.window = Window(exe or self.installed, self.env, self.home)
        return self.window

    def close_window(self):
        if self.window:
            self.window.close()
            self.window = None
        wait_until(lambda: not pids_of(self.home, "Tavrolin"), 30, "the launcher to end")

    def main_window_shown(self):
        return wait_until(lambda: [w for w in self.screen.windows() if w[:2] == MAIN_SIZE], 30,
                          f"the {MAIN_SIZE[0]}x{MAIN_SIZE[1]} window (windows: {self.screen.windows()})")

    def sign_in_with_password(self, login, password):
        w = self.window
        w.wait_text("Авторизация")
        w.type("//input[@name='login']", login)
        w.type("//input[@name='password']", password)
        w.click(button("Войти"))

    def wait_signed_in(self, username):
        w = self.window
        w.find("//*[contains(@class,'main-window')]", 60, "the main window")
        w.find(f"//*[contains(@class,'user-name')][normalize-space(.)='{username}']", 30, f"{username} in the title bar")
        w.wait_gone("//*[contains(@class,'boot-overlay')]", 30)

    def sign_out(self):
        w = self.window
        w.click("//button[contains(@class,'user-menu-button')]")
        w.click("//button[@role='menuitem'][normalize-space(.)='Выйти']")
        w.wait_text("Авторизация")

    def client_files(self):
        found = {}
        for dirpath, _, files in os.walk(self.root):
            if "launcherdata" in dirpath.split(os.sep):
                continue
            for name in files:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    found[path] = hashlib.sha256(f.read()).hexdigest()
        return found

    def measure_memory(self):
        """PSS of the launcher and its web view processes, in MiB."""
        launcher = pids_of(self.home, "Tavrolin")
        web = [p for n in ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")
               for p in pids_of(self.home, n)]
        parts = {"launcher": sum(pss_kib(p) for p in launcher), "web": sum(pss_kib(p) for p in web)}
        return {k: round(v / 1024, 1) for k, v in parts.items()} | {
            "total": round(sum(parts.values()) / 1024, 1), "processes": len(launcher) + len(web)}

    # --- the journey ---

    def test_the_players_journey(self):
        try:
            self.install_from_the_downloaded_copy()
            self.sign_in_with_a_second_factor()
            self.the_window_in_english()
            self.play_main_from_the_tray()
            self.verify_and_repair_the_client()
            self.the_game_console_and_the_crash_help()
            self.closing_the_window_while_the_game_runs()
            self.sign_out_and_in_through_the_browser()
            self.update_to_the_next_version()
            self.failure_paths()
            self.refused_releases()
        except BaseException:
            self.failed = True
            raise

    def install_from_the_downloaded_copy(self):
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        downloaded = os.path.join(downloads, "Tavrolin")
        shutil.copy2(EXE, downloaded)
        w = self.open_window(downloaded)
        w.wait_text("Где хранить данные Tavrolin?")
        self.assertEqual(w.value("//input[@id][ancestor::*[contains(@class,'install')]][@type='text' or not(@type)]"),
                         self.root)
        self.screen.shot("install")
        w.click(button("Установить и запустить"))
        # The downloaded copy hands over to the installed one and ends; the session ends with it.
        wait_until(lambda: os.path.isfile(self.installed), 30, "the installed executable")
        wait_until(lambda: any(os.readlink(f"/proc/{p}/exe") == self.installed
                               for p in pids_of(self.home, "Tavrolin")), 30, "the installed launcher to start")
        self.window.close()
        self.window = None
        self.main_window_shown()
        time.sleep(1)
        self.screen.shot("installed-launcher-opens")
        with open(self.installed, "rb") as a, open(EXE, "rb") as b:
            self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())
        self.assertTrue(os.path.isfile(os.path.join(self.env["XDG_CONFIG_HOME"], "Tavrolin", "launcher-location.json")))
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        self.assertTrue([n for n in os.listdir(apps) if n.endswith(".desktop") and n != "journey-browser.desktop"],
                        os.listdir(apps))
        # From now on the installed launcher is the one WebDriver starts.
        for pid in pids_of(self.home, "Tavrolin"):
            end_process(pid)
        self.open_window()

    def sign_in_with_a_second_factor(self):
        w = self.window
        self.sign_in_with_password("totp", PASSWORD)
        w.wait_text("Подтверждение входа")
        w.type("//input[@name='code']", self.devnet.call("GET", "/totp")["code"])
        self.screen.shot("second-factor")
        w.click(button("Подтвердить"))
        self.wait_signed_in("totp")
        for name in ("Classic", "Tavrolin Main", "Test (offline)"):
            w.find(f"//*[contains(@class,'server-item-name')][normalize-space(.)={json.dumps(name)}]", 10, name)
        self.assertNotIn("Alpha (архив)", w.text())
        self.main_window_shown()
        time.sleep(5)  # idle
        self.facts["memory_idle_main_window_mib"] = self.measure_memory()
        self.screen.shot("server-list")

    # What the network serves (server names and presentations) is shown as it comes; everything else
    # on screen is the page's own and follows the language.
    SERVICE_TEXT = ".server-presentation, .server-item-name, #server-page-title"

    def set_language(self, language):
        self.window.run("const s = await window.tavrolin.app.GetLauncherSettings();"
                        f"await window.tavrolin.app.SaveLauncherSettings({{...s, language: {json.dumps(language)}}});")
        wait_until(lambda: self.window.run("return document.documentElement.lang;") == language, 10,
                   f"the page in {language}")

    def russian_on_screen(self):
        """Lines of the page's own visible text (and accessible names) that hold Cyrillic letters."""
        return self.window.run(
            "const skip = " + json.dumps(self.SERVICE_TEXT) + ";"
            "const found = [];"
            "const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
            "for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
            "  const el = n.parentElement;"
            "  if (!el || el.closest(skip) || !el.getClientRects().length) continue;"
            "  if (/[\\u0400-\\u04ff]/.test(n.textContent)) found.push(n.textContent.trim());"
            "}"
            "for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {"
            "  if (el.closest(skip) || !el.getClientRects().length) continue;"
            "  for (const a of ['aria-label', 'title', 'placeholder']) {"
            "    const v = el.getAttribute(a) || '';"
            "    if (/[\\u0400-\\u04ff]/.test(v)) found.push(a + '=' + v);"
            "  }"
            "}"
            "return found;")

    def the_window_in_english(self):
        """The server list, a server's page and the settings in English: no Russian of the page's own."""
        w = self.window
        # the toasts of the sign-in were worded in Russian when they came
        w.wait_gone("//*[contains(@class,'toast-message')]", 30)
        self.set_language("en")
        try:
            w.find(button("Play"), 10, "the play button in English")
            self.assertEqual(self.russian_on_screen(), [])
            self.screen.shot("server-list-en")
            w.click(button("Settings"))
            w.wait_text("Appearance")
            self.assertEqual(self.russian_on_screen(), [])
            self.screen.shot("settings-en")
            w.click(button("Servers"))
            w.find(button("Play"), 10, "the server page again")
        finally:
            self.set_language("ru")

    def play_main_from_the_tray(self):
        w = self.window
        w.click(button("Настройки"))
        w.click("//button[contains(@class,'select-button')][.//span[@hidden][normalize-space(.)='Поведение при запуске игры']]")
        w.click("//*[@role='option'][normalize-space(.)='Свернуть в трей']")
        settings = os.path.join(self.root, "launcherdata", "settings.json")
        wait_until(lambda: json.loads(read(settings) or "{}").get("gameLaunchBehavior") == "tray", 10,
                   "the launch behaviour saved")
        self.screen.shot("launch-behaviour-tray")
        w.click(button("Серверы"))
        w.click("//button[.//*[contains(@class,'server-item-name')][normalize-space(.)='Tavrolin Main']]")
        w.find("//h1[normalize-space(.)='Tavrolin Main']")
        # The first client file is held back a little, so that the stages can be seen.
        self.devnet.call("POST", "/faults", {"service": "content", "path": "/minecraft/client/main/*", "mode": "stall",
                                             "delay_ms": 2500, "times": 1})
        w.click("//button[contains(@class,'play-button')]")
        w.find("//*[contains(@class,'launch-overlay')][contains(@class,'visible')]", 10, "the launch overlay")
        w.wait_text("Загрузка клиента")
        self.screen.shot("launching")
        games = wait_until(lambda: self.devnet.call("GET", "/games"), 60, "the game to start")
        game = games[-1]
        game_started = time.monotonic()
        wait_until(lambda: not self.screen.windows(), 20, "the window to hide")
        item = wait_until(lambda: read(TRAY).split()[1:], 20, "the tray icon")[-1]
        self.assertTrue(bus_name_owned(item), item)
        self.screen.shot("game-running-window-in-tray")
        self.devnet.call("POST", f"/games/{game['game_id']}/stop", {"exit_code": 0})
        ran = time.monotonic() - game_started
        self.main_window_shown()
        w.find(button("Играть"), 30, "the play button back")
        # A game that ends within half a minute of its start gets the crash help even with code 0;
        # this one was stopped that early (a margin either side for the time the start took).
        quick = self.crash_dialog("Игра закрылась сразу после запуска")
        if ran < 25:
            w.find(quick, 20, "the crash help for a game that closed at once")
        if w.shown(quick):
            w.click(f"{quick}//button[normalize-space(.)='Закрыть']")
            w.wait_gone(quick)
        elif ran > 35:
            self.assertFalse(w.shown("//*[@role='dialog']"), "a dialog after a game that ran long enough")
        wait_until(lambda: not bus_name_owned(item), 10, "the tray icon to go")
        self.screen.shot("game-exited-window-back")

    def verify_and_repair_the_client(self):
        w = self.window
        before = self.client_files()
        self.assertTrue(before, "no client files on disk")
        w.click(button("Настройки клиента"))
        w.click(button("Проверить файлы"))
        w.wait_text("Файлы клиента в порядке")
        client = os.path.join(self.root, "main")
        victim = sorted(p for p in before if p.startswith(os.path.join(client, "mods", "")) and p.endswith(".jar"))[0]
        os.remove(victim)
        w.click(button("Проверить файлы"))
        w.wait_text("Требуется восстановление")
        self.screen.shot("verify-finds-a-missing-file")
        w.click(button("Восстановить"))
        w.wait_text("Клиент восстановлен")
        self.screen.shot("client-repaired")
        self.assertEqual(self.client_files().get(victim), before[victim])
        w.click("//*[contains(@class,'modal')]//button[@aria-label='Закрыть' or normalize-space(.)='Закрыть']")

    # --- the game's console and crash help ---

    def set_theme(self, theme):
        """The launcher setting, saved through the page's bridge; the page follows it at once."""
        self.window.run("const s = await window.tavrolin.app.GetLauncherSettings();"
                        f"await window.tavrolin.app.SaveLauncherSettings({{...s, theme: {json.dumps(theme)}}});")
        wait_until(lambda: self.window.run("return document.documentElement.dataset.theme;") == theme, 10,
                   f"the {theme} theme")

    def shot_in_both_themes(self, step):
        chosen = self.window.run("return (await window.tavrolin.app.GetLauncherSettings()).theme;")
        self.set_theme("dark")
        self.screen.shot(f"{step}-dark")
        self.set_theme("light")
        self.screen.shot(f"{step}-light")
        self.window.run("const s = await window.tavrolin.app.GetLauncherSettings();"
                        f"await window.tavrolin.app.SaveLauncherSettings({{...s, theme: {json.dumps(chosen)}}});")

    def set_launch_behaviour(self, label, value):
        w = self.window
        w.click(button("Настройки"))
        w.click("//button[contains(@class,'select-button')][.//span[@hidden][normalize-space(.)='Поведение при запуске игры']]")
        w.click(f"//*[@role='option'][starts-with(normalize-space(.), '{label}')]")  # the chosen one has a tick
        settings = os.path.join(self.root, "launcherdata", "settings.json")
        wait_until(lambda: json.loads(read(settings) or "{}").get("gameLaunchBehavior", "default") == value, 10,
                   "the launch behaviour saved")
        w.click(button("Серверы"))

    def start_main(self):
        """Plays Tavrolin Main; returns the stand-in game's record once it has proven its session."""
        w = self.window
        started = len(self.devnet.call("GET", "/games"))
        w.click("//button[.//*[contains(@class,'server-item-name')][normalize-space(.)='Tavrolin Main']]")
        w.click("//button[contains(@class,'play-button')]")
        game = wait_until(lambda: self.devnet.call("GET", "/games")[started:], 60, "the game to start")[-1]
        wait_until(lambda: [e for e in self.devnet.call("GET", "/games")[started]["events"]
                            if e.get("type") == "session_check" and e.get("ok")], 30, "the game's session check")
        w.find(button("Игра запущена"), 30, "the game running on the play button")
        return game

    def crash_dialog(self, title="Игра завершилась с ошибкой"):
        return f"//*[@role='dialog'][@aria-label={literal(title)}]"

    def the_game_console_and_the_crash_help(self):
        w = self.window
        self.set_launch_behaviour("Оставить открытым", "default")
        game = self.start_main()
        # (a) The console shows the game's output while it runs, and what it prints next.
        w.click("//button[contains(@class,'console-button')]")
        log = "//*[@role='log']"
        w.find(f"{log}//*[contains(@class,'console-line')][contains(., 'Setting user: totp')]", 30, "the start lines")
        self.devnet.call("POST", f"/games/{game['game_id']}/print", {"lines": [
            "[12:00:09] [Render thread/WARN]: Journey: a warning as the game prints it",
            "[12:00:10] [Render thread/ERROR]: Journey: an error as the game prints it"]})
        w.find(f"{log}//*[contains(@class,'level-warn')][contains(., 'Journey: a warning')]", 20, "the warning, in its colour")
        w.find(f"{log}//*[contains(@class,'level-error')][contains(., 'Journey: an error')]", 20, "the error, in its colour")
        self.shot_in_both_themes("console-while-the-game-runs")
        w.click("//*[@role='dialog'][@aria-label='Консоль игры']//button[@aria-label='Закрыть']")

        # (b) An out-of-memory crash: the dialog names the cause, and its button opens the client settings.
        self.devnet.call("POST", f"/games/{game['game_id']}/print", {"stream": "stderr", "lines": [
            'Exception in thread "Render thread" java.lang.OutOfMemoryError: Java heap space',
            "\tat net.minecraft.client.renderer.texture.NativeImage.<init>(NativeImage.java:72)"]})
        self.devnet.call("POST", f"/games/{game['game_id']}/exit", {"exit_code": 1, "after_ms": 500})
        dialog = self.crash_dialog()
        w.find(f"{dialog}//*[normalize-space(.)='Игре не хватило памяти']", 30, "the memory diagnosis")
        text = w.text()
        self.assertIn("Код выхода: 1", text)
        self.assertIn("java.lang.OutOfMemoryError: Java heap space", text)
        self.shot_in_both_themes("crash-help-out-of-memory")
        w.click(f"{dialog}//button[normalize-space(.)='Открыть настройки клиента']")
        w.find("//*[@role='dialog'][@aria-label='Настройки клиента']//input[@type='range']", 20, "the memory slider")
        self.screen.shot("crash-help-opens-the-client-settings")
        w.click("//*[@role='dialog'][@aria-label='Настройки клиента']//button[normalize-space(.)='Отмена']")

        # (c) A crash report: the dialog offers it, and the desktop's viewer is asked to open it.
        game = self.start_main()
        report = "crash-journey-client.txt"
        self.devnet.call("POST", f"/games/{game['game_id']}/crash-report", {"name": report})
        self.devnet.call("POST", f"/games/{game['game_id']}/exit", {"exit_code": 255, "after_ms": 500})
        w.find(f"{dialog}//*[normalize-space(.)='Игра записала отчёт о сбое']", 30, "the crash report diagnosis")
        self.shot_in_both_themes("crash-help-offers-the-crash-report")
        opened = len(read(self.opened).split())
        w.click(f"{dialog}//button[normalize-space(.)='Открыть отчёт о сбое']")
        target = wait_until(lambda: read(self.opened).split()[opened:], 20, "the crash report to be opened")[-1]
        self.assertTrue(target.endswith(f"/main/crash-reports/{report}"), target)
        w.click(f"{dialog}//footer//button[normalize-space(.)='Закрыть']")
        w.wait_gone(dialog)
        # The game logs hold the output.
        logs = os.path.join(self.root, "launcherdata", "game-logs")
        text = "".join(read(os.path.join(logs, n)) for n in os.listdir(logs))
        self.assertIn("Journey: an error as the game prints it", text)

    def closing_the_window_while_the_game_runs(self):
        """The game's launch session lives in the launcher: closing the window must not end it."""
        self.devnet.call("PUT", "/settings", {"renew_after_seconds": 15})
        try:
            w = self.window
            game = self.start_main()
            session = [s for s in self.devnet.call("GET", "/launch-sessions")
                       if s["username"] == "totp" and s["state"] == "active"][-1]
            # Clicked from the page a moment later: the window hides as the click lands, and a
            # WebDriver click would wait for a page that no longer draws.
            close = "//button[contains(@class,'window-button')][@aria-label='Закрыть']"
            w.find(close)
            w.run("setTimeout(() => document.evaluate(" + json.dumps(close) + ", document, null,"
                  " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.click(), 100); return true;")
            wait_until(lambda: not self.screen.windows(), 20, "the window to go")
            self.assertTrue(pids_of(self.home, "Tavrolin"), "the launcher stays for the game")
            self.screen.shot("window-closed-while-the-game-runs")

            def renewed():
                s = [x for x in self.devnet.call("GET", "/launch-sessions") if x["session_id"] == session["session_id"]]
                return s and s[0]["renewals"] > session["renewals"] and s[0]["state"] == "active"
            wait_until(renewed, 45, "a renewal of the game's session after the window closed")
            self.devnet.call("POST", f"/games/{game['game_id']}/stop", {"exit_code": 0})
            wait_until(lambda: not pids_of(self.home, "Tavrolin"), 30, "the launcher to quit with the game")
            ended = [x for x in self.devnet.call("GET", "/launch-sessions") if x["session_id"] == session["session_id"]]
            self.assertEqual(ended[0]["state"], "ended")
        finally:
            self.devnet.call("PUT", "/settings", {"renew_after_seconds": 30})
        self.window.close()
        self.window = None
        self.open_window()
        self.wait_signed_in("totp")

    def sign_out_and_in_through_the_browser(self):
        w = self.window
        self.sign_out()
        w.click("//button[contains(@class,'tavrolin-id-button')]")
        w.wait_text("Подтвердите вход")
        url = wait_until(lambda: read(self.opened).split(), 20,
                         "the browser to be asked")[-1]
        self.screen.shot("browser-sign-in-waiting")
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
        status, _, page = http("GET", url)
        self.assertEqual(status, 200, page)
        form = dict(query, login="player", password=PASSWORD, otp="", action="allow")
        status, headers, _ = http("POST", url.split("?")[0], form=form)
        self.assertEqual(status, 303)
        status, headers, _ = http("GET", headers["Location"])
        self.assertEqual((status, headers["Location"]), (303, self.devnet.ready["signin_url"] + "/#launcher-connected"))
        self.wait_signed_in("player")
        self.screen.shot("signed-in-through-the-browser")

    def update_to_the_next_version(self):
        self.close_window()
        # The network published no release at start: this one is its second (the refusals below
        # are judged against it).
        self.devnet.call("POST", "/releases", {"version": NEXT_VERSION, "artifact_path": NEXT_EXE, "sequence": 2})
        path = f"/launcher/releases/stable/{NEXT_VERSION}/Tavrolin.exe"
        size = os.path.getsize(NEXT_EXE)
        fault = self.devnet.call("POST", "/faults", {"service": "content", "path": path, "mode": "stall_body",
                                                     "after_bytes": size // 2, "times": 1})
        w = self.open_window()
        w.wait_text("Обновление лаунчера", 60)
        w.wait_text("50%", 30)
        self.screen.shot("update-card")
        self.devnet.call("DELETE", f"/faults/{fault['id']}")
        # The launcher quits for the swap; the helper starts the new version, which confirms its health.
        # The new version's own start record: other records name the version on offer long before.
        started = re.compile(rf"\[app\] launcher started .*\bversion={re.escape(NEXT_VERSION)}(\s|$)", re.M)
        wait_until(lambda: started.search(self.log()), 90, f"the launcher {NEXT_VERSION} to start")
        self.window.close()
        self.window = None
        wait_until(lambda: "launcher update health confirmation completed" in self.log(), 60, "health confirmation")
        with open(self.installed, "rb") as a, open(NEXT_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the canonical executable is the new version")
        self.main_window_shown()
        time.sleep(1)
        self.screen.shot("updated-launcher-signed-in")
        for pid in pids_of(self.home, "Tavrolin"):
            end_process(pid)
        w = self.open_window()
        self.assertEqual(w.run("return await window.tavrolin.app.GetLauncherVersion();"), NEXT_VERSION)
        self.wait_signed_in("player")

    def failure_paths(self):
        w = self.window
        # A wrong password.
        self.sign_out()
        self.sign_in_with_password("player", "not-the-password")
        # The page's own words for the service's code, not the service's English message.
        w.find("//*[contains(@class,'toast-message')][normalize-space(.)='Неверный логин или пароль']", 20,
               "the refusal")
        self.assertNotIn("Invalid login or password", w.text())
        self.screen.shot("wrong-password")
        # The API gone: the start-up card waits for it.
        self.close_window()
        fault = self.devnet.call("POST", "/faults", {"service": "api", "path": "/*", "mode": "drop"})
        w = self.open_window()
        w.wait_text("Сервисы Tavrolin недоступны", 60)
        w.wait_text("Ожидаю восстановления сервисов Tavrolin")
        self.screen.shot("api-offline")
        self.devnet.call("DELETE", f"/faults/{fault['id']}")
        # A banned account cannot play.
        self.sign_in_with_password("banned", PASSWORD)
        self.wait_signed_in("banned")
        games = len(self.devnet.call("GET", "/games"))
        w.find("//*[@role='alertdialog']", 30, "the ban notice")
        self.screen.shot("banned")
        w.click("//*[@role='alertdialog']//button[normalize-space(.)='Закрыть']")
        w.wait_gone("//*[@role='alertdialog']")
        # Play asks for the account first: the ban comes back, and no launch begins.
        w.click("//button[contains(@class,'play-button')]")
        w.find("//*[@role='alertdialog']", 30, "the ban notice again")
        self.screen.shot("banned-cannot-play")
        self.assertEqual(len(self.devnet.call("GET", "/games")), games, "no game started for the banned account")

    def refused_releases(self):
        """Releases the launcher must not take: each is refused with its text, the player gets past the
        start-up card all the same, and neither the executable nor the trust state changes."""
        self.close_window()
        state = os.path.join(self.root, "launcherdata", "misc", "launcher_release_state.json")
        with open(self.installed, "rb") as f:
            installed = hashlib.sha256(f.read()).hexdigest()
        trusted = read(state)
        self.assertIn('"sequence": 2', trusted)
        cases = (("signed-with-another-key", {"version": "1.0.33", "other_key": True},
                  "release signature verification failed"),
                 ("downgrade", {"version": "1.0.33", "sequence": 1},
                  "launcher release downgrade refused: candidate sequence 1 is below trusted sequence 2"),
                 ("replay", {"version": "1.0.33", "sequence": 2}, "launcher release replay conflict at sequence 2"))
        for step, release, text in cases:
            self.devnet.call("POST", "/releases", release)
            seen = len(self.log())
            w = self.open_window()
            wait_until(lambda: text in self.log()[seen:], 30, f"the refusal {text!r}")
            self.main_window_shown()
            self.assertNotIn("Обновление лаунчера", w.text())
            if step == "signed-with-another-key":
                self.screen.shot("release-refused")
            self.close_window()
            self.assertEqual(read(state), trusted, step)
            with open(self.installed, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), installed, step)


if __name__ == "__main__":
    EXE, NEXT_EXE, NEXT_VERSION, TRAY, ROOT, OUT = sys.argv[1:7]
    EXE, NEXT_EXE, TRAY, ROOT, OUT = (os.path.abspath(p) for p in (EXE, NEXT_EXE, TRAY, ROOT, OUT))
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
