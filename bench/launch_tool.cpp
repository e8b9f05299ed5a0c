// Times the launch of an installed client against a running development network: the whole launch
// workflow up to the started game process, split by stage, next to the file scan alone.
//   launch_tool <ready file> <data root> <runs>
// With LAUNCH_FRESH_SERVICE=1 each timed launch runs on a service of its own, as the first launch
// after the launcher starts does (nothing remembered from earlier launches).
// Prints "install seconds=… progress_events=…" (the "launch:progress" events of the install), then
// per run "scan seconds=…" and
// "launch seconds=… manifest=… java=… scan=… files=… cleanup=… classpath=… launch=…".
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "auth/launch_session.h"
#include "core/fileio.h"
#include "core/json.h"
#include "launcher/launch.h"
#include "launcher/launcher.h"
#include "launcherlog/launcherlog.h"
#include "support/devnet_control.h"
#include "trust/trust.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The parsed ready file and the player's access token; the token stays empty until the sign-in in
// main has succeeded.
struct Net {
  core::Json info;
  std::string token;

  core::Json Control(const std::string& method, const std::string& path, const core::Json& body = nullptr) const {
    return testsupport::DevnetControl(info, method, path, body);
  }
  // Games already marked as exited are passed over, so this can be called again and again while
  // waiting for one to end.
  void StopGames() const {
    for (const auto& g : Control("GET", "/games")) {
      if (!g.contains("exited")) Control("POST", "/games/" + g["game_id"].get<std::string>() + "/stop", {{"exit_code", 0}});
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: launch_tool <ready file> <data root> <runs>\n");
    return 2;
  }
  Net net;
  net.info = core::ParseJson(core::ReadFile(argv[1]).value()).value();
  const std::string api_url = net.info["api_url"].get<std::string>();
  // Text that is no number counts as 0 runs: only the install is then timed.
  const int runs = std::atoi(argv[3]);
  (void)launcherlog::Init(argv[2]);  // records go to <data root>/launcherdata/logs

  http::Request login{.method = "POST", .url = api_url + "/auth/token"};
  login.headers.Set("Content-Type", "application/json");
  login.body = core::DumpCompact({{"username", "player"}, {"password", "devnet-password"}, {"remember", false}});
  auto resp = http::Client().Do(login);
  if (!resp || resp->status != 200) {
    fmt::print(stderr, "sign-in failed\n");
    return 1;
  }
  net.token = core::ParseJson(resp->body).value()["access_token"].get<std::string>();

  auto client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s);
  // The callback below captures by reference, so the token, the client and the API address are
  // declared before the sessions and outlive them.
  auth::LaunchSessions sessions({
      .session_client = client,
      .base_url = api_url,
      .launcher_version = "bench",
      .access_json = [&](std::string_view method, std::string_view path, const core::Json& body) -> core::Result<core::Json> {
        http::Request req{.method = std::string(method), .url = api_url + std::string(path)};
        req.headers.Set("Content-Type", "application/json");
        req.headers.Set("Authorization", "Bearer " + net.token);
        req.body = core::DumpCompact(body);
        auto r = TRY(client->Do(std::move(req)));
        // TRY above only catches a request that got no response; an error status arrives as a
        // normal response and has to be turned into an error here.
        if (r.status >= 400) return core::Fail(api::DecodeAPIError(&r).ToError());
        return core::ParseJson(TRY(r.ReadBody(1 << 20)));
      },
      .denied_domains = kDenied,
  });

  launcher::ServiceOptions o;
  o.content_base = net.info["content_url"].get<std::string>();
  o.release_public_key = trust::ReleasePublicKey().value();
  o.data_root = argv[2];
  o.denied_auth_domains = kDenied;
  // The lock directory lies inside the given data root, so benchmarks on different roots do not
  // share one.
  o.game_lock_dir = std::filesystem::path(argv[2]) / "lock";
  launcher::Service svc(o);
  const char* fresh_env = std::getenv("LAUNCH_FRESH_SERVICE");
  // Only the exact value "1" switches this on; unset or anything else keeps the one shared
  // service.
  const bool fresh_service = fresh_env && std::string_view(fresh_env) == "1";
  // A deque, because adding at its end leaves the earlier services where they are; a vector would
  // move them when it grows.
  std::deque<launcher::Service> fresh;

  std::mutex mu;
  // Each stage with the moment it began. Its duration is the distance to the next mark, or to the
  // end of the launch for the last one.
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  // Raised by the exit callback and polled by launch_once, possibly on different threads, hence
  // atomic.
  std::atomic<int> exits{0};
  int progress_events = 0;
  std::shared_ptr<auth::MinecraftLaunchSession> session;
  launcher::LaunchOptions options{
      .memory_mb = 2048,
      .prepare_process = [&](const launcher::Manifest& m) -> core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> {
        session = TRY(sessions.Start(m.server_code, "player", m.sequence));
        auto ctx = std::make_shared<launcher::ProcessLaunchContext>();
        ctx->environment = session->Environment();
        ctx->access_token = session->AccessToken();
        ctx->minecraft_uuid = session->MinecraftUUID();
        ctx->auth_mode = session->AuthMode();
        ctx->session_host = session->SessionHost();
        ctx->services_host = session->ServicesHost();
        ctx->profiles_host = session->ProfilesHost();
        // The callback keeps its own pointer to the session, since the outer variable is replaced
        // by the next launch. The session is closed before the counter goes up, so whoever sees
        // the new count finds it ended.
        ctx->on_exit = [&, s = session](const std::optional<core::Error>&) {
          s->Close();
          ++exits;
        };
        return ctx;
      },
      .emit = [&](std::string_view name, const core::Json& payload) {
        std::lock_guard lock(mu);
        if (name == "launch:progress") ++progress_events;
        if (name != "launch:stage") return;
        std::string stage = payload["stage"].get<std::string>();
        // The name grows while the marks are walked, so it stays unique: a second "scan" becomes
        // "scan2", and a third would match both and become "scan22".
        for (const auto& [n, t] : marks) {
          if (n == stage) stage += "2";  // the second scan after the bootstrap archive
        }
        marks.emplace_back(stage, Clock::now());
      },
  };

  // Launches the game once, prints the timings, then stops it. False means that the launch failed
  // or that no exit was counted in time; report selects the per-stage line instead of the install
  // line.
  const auto launch_once = [&](bool report) -> bool {
    marks.clear();
    progress_events = 0;
    // Taken before the launch, so that even a game that exits at once is seen as a change.
    const int before = exits.load();
    const auto start = Clock::now();
    const launcher::Service* runner = &svc;
    // The install has report unset and therefore runs on the shared service even in fresh mode.
    if (fresh_service && report) runner = &fresh.emplace_back(o);  // kept: it owns its game's watcher
    auto st = runner->LaunchWithEvents({}, "main", "player", options);
    // Taken before the game is stopped, so the wait below is not part of the figure.
    const auto end = Clock::now();
    if (!st) {
      fmt::print(stderr, "launch failed: {}\n", st.error());
      return false;
    }
    if (report) {
      std::string line = fmt::format("launch seconds={:.3f}", Seconds(end - start));
      for (size_t i = 0; i < marks.size(); ++i) {
        // With marks at 0.1 s and 0.4 s and the end at 1.0 s the stages take 0.3 s and 0.6 s; the
        // 0.1 s before the first mark shows only in the total.
        const auto until = i + 1 < marks.size() ? marks[i + 1].second : end;
        line += fmt::format(" {}={:.3f}", marks[i].first, Seconds(until - marks[i].second));
      }
      fmt::print("{}\n", line);
    } else {
      fmt::print("install seconds={:.3f} progress_events={}\n", Seconds(end - start), progress_events);
    }
    // Stop the game once it has reported to the network, and wait until its session has ended.
    for (int i = 0; i < 300 && exits.load() == before; ++i) {
      net.StopGames();
      std::this_thread::sleep_for(100ms);
    }
    return exits.load() > before;
  };

  // Has to come first: the scans below accept only a complete client.
  if (!launch_once(false)) return 1;  // install
  // Fetched once and reused, so the scan times hold no network request for it.
  auto manifest = svc.FetchManifest("main");
  if (!manifest) return 1;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    auto scan = svc.CollectMissingFiles({}, "main", *manifest);
    // A pending file ends the program, as the figure would no longer be that of a complete
    // installation.
    if (!scan || !scan->pending.empty()) return 1;
    fmt::print("scan seconds={:.3f} files={}\n", Seconds(Clock::now() - start), manifest->files.size());
    if (!launch_once(true)) return 1;
  }
  return 0;
}
