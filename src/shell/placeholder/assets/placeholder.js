// Stand-in for the launcher's front end: shows the main window and the launcher version.
const bridge = window.tavrolin;
if (bridge) {
  bridge.app.LogFrontend({ level: "info", component: "bootstrap", message: "placeholder page loaded" }).catch(() => {});
  bridge.app.GetLauncherVersion().then((v) => {
    document.getElementById("version").textContent = `v${v}`;
  });
  document.getElementById("close").addEventListener("click", () => bridge.runtime.quit());
  bridge.app.ShowMainWindow().catch((e) => console.error(e));
}
