// The game launch and client maintenance operations the front end calls.
#include "app/app.h"

namespace app {

// Registers the game operations under the names the page calls. The handlers hold App by
// reference, so it must outlive the bindings. LaunchMinecraft answers as soon as the launch is
// accepted; its outcome arrives later as events.
void BindLaunch(App& app, shell::Bindings& b) {
  b.Bind("LaunchMinecraft", [&app](std::string code) { return app.LaunchMinecraft(code); });
  b.Bind("CancelMinecraftLaunch", [&app] { return app.CancelMinecraftLaunch(); });
  b.Bind("GetMinecraftProcessState", [&app] { return ToJson(app.GetMinecraftProcessState()); });
  b.Bind("VerifyMinecraftClient", [&app](std::string code) -> core::Result<core::Json> {
    auto v = TRY(app.VerifyMinecraftClient(code));
    return launcher::ToJson(v);
  });
  b.Bind("RepairMinecraftClient", [&app](std::string code) -> core::Result<core::Json> {
    // RepairOutcome carries a status and an optional result, so TRY does not fit here. The status
    // is checked first, because a repair refused at the start has no result to dereference.
    auto outcome = app.RepairMinecraftClient(code);
    if (!outcome.status) return core::Fail(outcome.status.error());
    return launcher::ToJson(*outcome.result);
  });
  b.Bind("OpenClientFolder", [&app](std::string code) { return app.OpenClientFolder(code); });
  b.Bind("GetMinecraftConsole", [&app] { return app.GetMinecraftConsole(); });
  b.Bind("OpenMinecraftGameLog", [&app] { return app.OpenMinecraftGameLog(); });
  b.Bind("OpenMinecraftCrashReport", [&app] { return app.OpenMinecraftCrashReport(); });
}

}  // namespace app
