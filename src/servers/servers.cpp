/*
 * Fetches server lists over HTTP, decodes the JSON strictly enough to refuse a malformed list,
 * filters and sorts the result, and turns lists back into JSON. Public lists are cached per game,
 * and callers who ask for the same game during a fetch share its outcome; mu_ guards both the
 * cache and the running calls. Lists fetched with an access token go straight to the service each
 * time. Both routes build their request in NewRequest and pass the body through DecodeServers and
 * WithoutArchivedServers.
 */
#include "servers/servers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace servers {
namespace {

using core::Trim;
using core::Lower;

using launcherlog::Level;

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Members decode leniently like the service's other readers: absent or null keeps the zero value,
// a member of another type fails the whole list.
template <typename T>
void Member(const core::Json& obj, const char* key, T& out) {
  if (auto it = obj.find(key); it != obj.end() && !it->is_null()) out = it->get<T>();
}

ServerPresentationMod DecodeMod(const core::Json& j) {
  ServerPresentationMod m;
  if (j.is_null()) return m;
  // Uses the JSON library's own exception type, so the single catch in DecodeServers handles this
  // like a failed get().
  if (!j.is_object()) throw core::Json::type_error::create(302, "mod entry is not an object", &j);
  Member(j, "name", m.Name);
  Member(j, "version", m.Version);
  Member(j, "description", m.Description);
  return m;
}

std::vector<ServerPresentationMod> DecodeMods(const core::Json& obj, const char* key) {
  std::vector<ServerPresentationMod> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw core::Json::type_error::create(302, std::string(key) + " is not a list", &*it);
  for (const auto& m : *it) out.push_back(DecodeMod(m));
  return out;
}

Server DecodeServer(const core::Json& j) {
  Server s;
  // A null entry is not skipped: it stays in the list as a default Server.
  if (j.is_null()) return s;
  if (!j.is_object()) throw core::Json::type_error::create(302, "server entry is not an object", &j);
  Member(j, "id", s.ID);
  Member(j, "game", s.Game);
  Member(j, "code", s.Code);
  Member(j, "name", s.Name);
  Member(j, "version", s.Version);
  Member(j, "online", s.Online);
  Member(j, "max_online", s.MaxOnline);
  Member(j, "top_online", s.TopOnline);
  Member(j, "last_status", s.LastStatus);
  // Absent or null leaves Presentation empty, which ToJson writes back as null; an empty object
  // gives a presentation with default members.
  if (auto it = j.find("presentation"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw core::Json::type_error::create(302, "presentation is not an object", &*it);
    ServerPresentation p;
    if (auto sum = it->find("summary"); sum != it->end() && !sum->is_null()) {
      if (!sum->is_object()) throw core::Json::type_error::create(302, "summary is not an object", &*sum);
      ServerPresentationSummary summary;
      Member(*sum, "title", summary.Title);
      Member(*sum, "meta", summary.Meta);
      p.Summary = summary;
    }
    Member(*it, "description", p.Description);
    Member(*it, "highlights", p.Highlights);
    p.ClientMods = DecodeMods(*it, "client_mods");
    p.ServerMods = DecodeMods(*it, "server_mods");
    s.Presentation = std::move(p);
  }
  return s;
}

core::Json ModsJson(const std::vector<ServerPresentationMod>& mods) {
  // Starts as an array, so that a server without mods gets [] and not null.
  core::Json out = core::Json::array();
  for (const auto& m : mods) out.push_back({{"name", m.Name}, {"version", m.Version}, {"description", m.Description}});
  return out;
}

std::string Codes(const std::vector<Server>& list) {
  std::vector<std::string> codes;
  for (const auto& s : list) codes.push_back(s.Code);
  // Sorted so that the log line does not depend on the order of the list.
  std::sort(codes.begin(), codes.end());
  return fmt::format("{}", fmt::join(codes, ","));
}

}  // namespace

core::Json ToJson(const Server& s) {
  // Stays null without a presentation, so the key is present in the output either way.
  core::Json presentation = nullptr;
  if (s.Presentation) {
    const auto& p = *s.Presentation;
    core::Json summary = nullptr;
    if (p.Summary) summary = {{"title", p.Summary->Title}, {"meta", p.Summary->Meta}};
    presentation = {{"summary", summary},
                    {"description", p.Description},
                    {"highlights", p.Highlights},
                    {"client_mods", ModsJson(p.ClientMods)},
                    {"server_mods", ModsJson(p.ServerMods)}};
  }
  return {{"id", s.ID},         {"game", s.Game},           {"code", s.Code},
          {"name", s.Name},     {"presentation", presentation}, {"version", s.Version},
          {"online", s.Online}, {"max_online", s.MaxOnline}, {"top_online", s.TopOnline},
          {"last_status", s.LastStatus}};
}

core::Json ToJson(const std::vector<Server>& list) {
  core::Json out = core::Json::array();
  for (const auto& s : list) out.push_back(ToJson(s));
  return out;
}

// All or nothing: one entry of a wrong type fails the whole list. A JSON null counts as an empty
// list, and the library's exceptions become a kProtocol error here.
core::Result<std::vector<Server>> DecodeServers(std::string_view json) {
  const core::Json j = TRY(core::ParseJson(json));
  std::vector<Server> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return core::Fail(core::ErrorKind::kProtocol, "server list is not a JSON array");
  try {
    for (const auto& item : j) out.push_back(DecodeServer(item));
  } catch (const core::Json::exception& e) {
    return core::Fail(core::ErrorKind::kProtocol, fmt::format("server list: {}", e.what()));
  }
  return out;
}

std::vector<Server> WithoutArchivedServers(std::vector<Server> list) {
  std::erase_if(list, [](const Server& s) { return Lower(Trim(s.Code)) == "alpha"; });
  // Stable, so servers with equal IDs keep the order in which the service sent them.
  std::stable_sort(list.begin(), list.end(), [](const Server& a, const Server& b) { return a.ID < b.ID; });
  return list;
}

// Identifies which servers are in a list, whatever their order: codes "b" and "a" named "Beta" and
// "Ann" give "a:Ann|b:Beta". Player counts and versions are left out, so changes in them do not
// count as a new composition.
std::string CompositionSignature(const std::vector<Server>& list) {
  std::vector<std::string> parts;
  for (const auto& s : list) parts.push_back(s.Code + ":" + s.Name);
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

Service::Service(api::Client client, std::string base_url, std::string launcher_version, Clock clock)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      user_agent_("QuillStoneLauncher/" + launcher_version),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

http::Request Service::NewRequest(std::string_view path, const std::string& game) const {
  http::Request req;
  req.url = base_url_ + std::string(path) + "?game=" + QueryEscape(game);
  req.headers.Set("User-Agent", user_agent_);
  return req;
}

// One caller per game does the fetch while the others wait for its result. Looking in the cache
// and registering the call happen under one lock, so two callers cannot both start a fetch. The
// fetch itself runs without the lock, which leaves other games free to proceed.
core::Result<std::vector<Server>> Service::GetPublic(std::string_view game_arg) {
  const std::string game = Trim(game_arg);
  std::promise<Outcome> promise;
  std::string previous_signature;
  {
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(game); it != cache_.end() && clock_() - it->second.fetched < kPublicCacheTTL) {
      launcherlog::Debugf("servers", "public servers returned from short cache game={} count={}", game,
                          it->second.list.size());
      return it->second.list;
    }
    if (auto it = calls_.find(game); it != calls_.end()) {
      // Copied before unlocking, because the fetching caller erases the map entry when it
      // finishes. Waiting with the lock held would block that caller for good.
      std::shared_future<Outcome> call = it->second;
      lock.unlock();
      return call.get();  // a copy of the shared outcome
    }
    calls_[game] = promise.get_future().share();
    // An entry that is too old to return still serves here, to tell whether the composition has
    // changed.
    if (auto it = cache_.find(game); it != cache_.end()) previous_signature = it->second.signature;
  }

  // A failure set in advance, so that waiting callers get an error if FetchPublic ends without
  // giving a result.
  Outcome outcome = core::Fail(core::Error("public servers fetch ended without an answer"));
  launcherlog::Recover("servers", [&] { outcome = FetchPublic(game); });

  std::lock_guard lock(mu_);
  if (outcome) {
    const std::string signature = CompositionSignature(*outcome);
    // The age counts from the end of the fetch. A failed fetch stores nothing, so the next caller
    // tries again.
    cache_[game] = CacheEntry{.list = *outcome, .fetched = clock_(), .signature = signature};
    const launcherlog::Fields fields{{"game", game}, {"count", int64_t(outcome->size())}, {"codes", Codes(*outcome)}};
    if (previous_signature.empty()) {
      launcherlog::Write(Level::kInfo, "servers", "public servers loaded", fields);
    } else if (previous_signature == signature) {
      launcherlog::Write(Level::kDebug, "servers", "public servers refreshed without composition changes", fields);
    } else {
      launcherlog::Write(Level::kInfo, "servers", "public server composition changed", fields);
    }
  }
  // Removed under the same lock that stored the list, so a later caller finds either this call or
  // the finished cache entry. Left in the map, the finished call would keep answering once the
  // cache entry had expired.
  calls_.erase(game);
  promise.set_value(outcome);
  return outcome;
}

core::Result<std::vector<Server>> Service::FetchPublic(const std::string& game) {
  const auto start = std::chrono::steady_clock::now();
  launcherlog::Debugf("servers", "loading public servers game={}", game);
  // A base such as "localhost:8080" has no scheme and is refused before a request is made.
  if (base_url_.find("://") == std::string::npos) {
    core::Error e(core::ErrorKind::kInvalidArgument, fmt::format("parse \"{}/servers/public\": missing protocol scheme", base_url_));
    launcherlog::Errorf("servers", "create public servers request failed game={} error={}", game, e);
    return core::Fail(e);
  }
  auto resp = client_.Do(NewRequest("/servers/public", game));
  if (!resp) {
    launcherlog::Errorf("servers", "public servers request failed game={} error={}", game, resp.error());
    return core::Fail(resp.error());
  }
  if (resp->status != 200) {
    // The error details are decoded before the body is closed, as they are taken from the
    // response.
    const api::APIError e = api::DecodeAPIError(&*resp);
    if (resp->body) (void)resp->body->Close();
    launcherlog::Write(Level::kWarn, "servers", "public servers request returned unexpected status",
                       {{"game", game},
                        {"status", e.StatusCode},
                        {"error_code", e.Code},
                        {"error_message", e.Message},
                        {"api_request_id", e.RequestID}});
    return core::Fail(e.ToError());
  }
  // TRY returns from the function around it; inside this lambda it returns only to decoded, so a
  // failed read and a failed decode both reach the log line below.
  auto decoded = [&]() -> core::Result<std::vector<Server>> {
    const std::string body = TRY(resp->ReadBody());
    return DecodeServers(body);
  }();
  if (!decoded) {
    launcherlog::Errorf("servers", "decode public servers failed game={} error={}", game, decoded.error());
    return core::Fail(decoded.error());
  }
  auto list = WithoutArchivedServers(std::move(*decoded));
  launcherlog::Debugf("servers", "public servers HTTP data decoded game={} count={} duration_ms={}", game, list.size(),
                      MillisSince(start));
  return list;
}

// Nothing is cached or shared here, since the answer belongs to the token it was asked with. A
// blank token is refused before any request is sent.
core::Result<std::vector<Server>> Service::GetAvailable(std::string_view game_arg, std::string_view token_arg) {
  const auto start = std::chrono::steady_clock::now();
  const std::string game = Trim(game_arg);
  const std::string token = Trim(token_arg);
  if (token.empty()) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "access token is required for server discovery");
  }
  http::Request req = NewRequest("/servers/available", game);
  req.headers.Set("Authorization", "Bearer " + token);
  auto resp = client_.Do(std::move(req));
  if (!resp) {
    launcherlog::Errorf("servers", "available servers request failed game={} error={}", game, resp.error());
    return core::Fail(resp.error());
  }
  if (resp->status != 200) {
    const api::APIError e = api::DecodeAPIError(&*resp);
    if (resp->body) (void)resp->body->Close();
    return core::Fail(e.ToError());
  }
  const std::string body = TRY(resp->ReadBody());
  auto list = WithoutArchivedServers(TRY(DecodeServers(body)));
  launcherlog::Infof("servers", "available servers loaded game={} count={} duration_ms={}", game, list.size(),
                     MillisSince(start));
  return list;
}

core::Result<std::vector<Server>> Service::GetDevelopmentServers(
    std::string_view game, const std::function<core::Result<std::string>()>& access_token) {
  if (access_token) {
    // Only a missing, failed or blank token leads to the public list. Once there is a token, a
    // failure of GetAvailable is returned as it is and not hidden behind public data.
    if (auto token = access_token(); token && !Trim(*token).empty()) return GetAvailable(game, *token);
  }
  return GetPublic(game);
}

}  // namespace servers
