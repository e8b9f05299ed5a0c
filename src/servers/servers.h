// The network's server catalogue for one game: the public list shown by the main window (cached
// for five seconds per game, one fetch in flight per game, changes in the list's composition
// logged) and the list available to a signed-in player. Both lists drop the archived server and
// come sorted by identifier. The application object forwards its catalogue operations here:
//
//   servers::Service catalogue(stack.NewClient(std::chrono::seconds(15)), stack.BaseURL(), version);
//   auto list = catalogue.GetServers("minecraft");
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/result.h"

namespace servers {

struct ServerPresentationSummary {
  std::string Title;
  std::string Meta;
};

struct ServerPresentationMod {
  std::string Name;
  std::string Version;
  std::string Description;
};

struct ServerPresentation {
  std::optional<ServerPresentationSummary> Summary;
  std::string Description;
  std::vector<std::string> Highlights;
  std::vector<ServerPresentationMod> ClientMods;
  std::vector<ServerPresentationMod> ServerMods;
};

struct Server {
  int64_t ID = 0;
  std::string Game;
  std::string Code;
  std::string Name;
  std::optional<ServerPresentation> Presentation;
  std::string Version;
  int64_t Online = 0;
  int64_t MaxOnline = 0;
  int64_t TopOnline = 0;
  std::string LastStatus;
};

// The records as the service sends them and the front end receives them (snake_case keys).
core::Json ToJson(const Server& server);
core::Json ToJson(const std::vector<Server>& list);
core::Result<std::vector<Server>> DecodeServers(std::string_view json);

// Drops the archived server (code "alpha" in any letter case, blanks around it ignored) and sorts
// the rest by ID, keeping the answer's order among equal IDs.
std::vector<Server> WithoutArchivedServers(std::vector<Server> list);
// "code:name" of every server, sorted and joined with "|".
std::string CompositionSignature(const std::vector<Server>& list);
using core::QueryEscape;

inline constexpr std::chrono::seconds kPublicCacheTTL{5};

class Service {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // client: from the transport stack with the 15-second limit; base_url: the API base.
  Service(api::Client client, std::string base_url, std::string launcher_version, Clock clock = {});

  core::Result<std::vector<Server>> GetPublic(std::string_view game);
  core::Result<std::vector<Server>> GetAvailable(std::string_view game, std::string_view access_token);

  // The application object's operations, one line each there.
  core::Result<std::vector<Server>> GetServers(std::string_view game) { return GetPublic(game); }
  // The available list when access_token yields a non-blank token, else the public list.
  core::Result<std::vector<Server>> GetDevelopmentServers(std::string_view game,
                                                          const std::function<core::Result<std::string>()>& access_token);

 private:
  using Outcome = core::Result<std::vector<Server>>;
  struct CacheEntry {
    std::vector<Server> list;
    std::chrono::steady_clock::time_point fetched;
    std::string signature;
  };
  Outcome FetchPublic(const std::string& game);
  http::Request NewRequest(std::string_view path, const std::string& game) const;

  api::Client client_;
  const std::string base_url_;
  const std::string user_agent_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, std::shared_future<Outcome>> calls_;
};

}  // namespace servers
