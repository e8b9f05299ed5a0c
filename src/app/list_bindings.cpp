// --list-bindings: the names the front end can rely on, printed by the built executable so that
// the front end's tests can compare them with what its typed bridge declares.
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "app/events.h"
#include "core/json.h"

namespace app {

bool ListBindingsRequested(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "--list-bindings";
}

int ListBindings(std::FILE* out) {
  namespace fs = std::filesystem;
  // The object is built on a throw-away data root: binding only stores the operations, so
  // nothing is called, but the services still want a root of their own.
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec) / fmt::format("tavrolin-bindings-{:x}", std::random_device{}());
  if (ec || !fs::create_directories(root, ec)) {
    fmt::print(stderr, "list bindings: cannot create a scratch directory: {}\n", ec.message());
    return 1;
  }
  core::Json ops = core::Json::array();
  {
    Deps deps;
    deps.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail("no tray while listing bindings");
    };
    App app(root, true, std::move(deps));
    for (const auto& name : Bindings(app).Names()) ops.push_back(name);
  }
  fs::remove_all(root, ec);
  core::Json events = core::Json::array();
  for (auto name : events::kAll) events.push_back(std::string(name));
  fmt::print(out, "{}\n", core::Json{{"operations", ops}, {"events", events}}.dump(2));
  return 0;
}

}  // namespace app
