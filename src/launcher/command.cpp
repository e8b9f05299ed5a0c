// The game's command line: class path, Java and game arguments, the launch-context checks and the
// automatic connection to the server.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/fileio.h"
#include "core/strings.h"
#include "core/url.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launch.h"
#include "launcherlog/launcherlog.h"

namespace launcher {

using detail::Lower;
using detail::MillisSince;
using detail::Trim;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOnline = "tavrolin_online";

std::string LowerTrim(std::string_view s) { return Lower(Trim(s)); }

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// Drops the flags (alone), the pairs (with the next argument) and the "flag=" forms.
std::vector<std::string> FilterArgs(const std::vector<std::string>& args, std::initializer_list<std::string_view> alone,
                                    std::initializer_list<std::string_view> pairs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = LowerTrim(args[i]);
    if (std::find(alone.begin(), alone.end(), a) != alone.end()) continue;
    if (std::find(pairs.begin(), pairs.end(), a) != pairs.end()) {
      ++i;  // the value goes with it
      continue;
    }
    bool prefixed = false;
    for (std::string_view p : pairs) prefixed = prefixed || a.starts_with(std::string(p) + "=");
    if (prefixed) continue;
    out.push_back(args[i]);
  }
  return out;
}

std::string TrimCRLFTab(std::string_view s) {
  constexpr std::string_view kCut = "\r\n\t";
  const auto b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(kCut);
  return std::string(s.substr(b, e - b + 1));
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string ManifestLaunchAuthMode(const Manifest* manifest) {
  return manifest ? LowerTrim(manifest->launch.auth.mode) : std::string();
}

bool ValidLaunchUUID(std::string_view text) { return core::IsGameUUID(text); }

core::Status ValidateProcessEnvironment(const std::map<std::string, std::string>& env) {
  using K = core::ErrorKind;
  if (env.empty()) return core::Fail(K::kInvalidArgument, "Minecraft authentication environment is empty");
  std::set<std::string> seen;
  for (const auto& [key, value] : env) {
    const std::string k = Trim(key);
    if (k.empty()) return core::Fail(K::kInvalidArgument, "Minecraft authentication environment contains an empty key");
    if (k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      return core::Fail(K::kInvalidArgument, fmt::format("Minecraft authentication environment key {:?} is invalid", k));
    }
    if (core::IsBlank(value) || value.find('\0') != std::string::npos) {
      return core::Fail(K::kInvalidArgument, fmt::format("Minecraft authentication environment value {:?} is empty", k));
    }
    seen.insert(core::Upper(k));
  }
  for (std::string_view required : kRequiredSessionEnv) {
    if (!seen.contains(std::string(required))) {
      return core::Fail(K::kInvalidArgument, fmt::format("Minecraft authentication environment is missing {}", required));
    }
  }
  return core::Ok();
}

core::Result<std::string> NormalizeAuthenticationEndpoint(std::string_view label, std::string_view value,
                                                          std::span<const std::string_view> denied_domains) {
  using K = core::ErrorKind;
  core::URL u;
  core::Error parse_error("invalid URL");
  switch (core::CheckEndpoint(Trim(value), denied_domains, &u, &parse_error)) {
    case core::EndpointCheck::kOk:
      break;
    case core::EndpointCheck::kInvalid:
      return core::Fail(core::Error::Wrap(fmt::format("Tavrolin authentication {} is invalid", label), parse_error,
                                          K::kInvalidArgument));
    case core::EndpointCheck::kNotAbsolute:
      return core::Fail(K::kInvalidArgument, fmt::format("Tavrolin authentication {} is not an absolute URL", label));
    case core::EndpointCheck::kUnsupportedComponents:
      return core::Fail(K::kInvalidArgument,
                        fmt::format("Tavrolin authentication {} contains unsupported URL components", label));
    case core::EndpointCheck::kInsecure:
      return core::Fail(K::kInvalidArgument,
                        fmt::format("Tavrolin authentication {} must use HTTPS outside loopback", label));
    case core::EndpointCheck::kDenied:
      return core::Fail(K::kInvalidArgument,
                        fmt::format("Tavrolin authentication {} points to a Mojang/Microsoft host", label));
  }
  std::string out = u.String();
  while (out.ends_with("/")) out.pop_back();
  return out;
}

core::Status ValidateLaunchAuthentication(const Manifest* manifest, const ProcessLaunchContext* ctx,
                                          std::span<const std::string_view> denied_domains) {
  using K = core::ErrorKind;
  const std::string mode = ManifestLaunchAuthMode(manifest);
  if (mode.empty()) return core::Fail(K::kInvalidArgument, "manifest launch.auth.mode is empty");
  if (mode == "none" || mode == "offline_test") {
    if (ctx) {
      return core::Fail(K::kInvalidArgument,
                        fmt::format("manifest authentication mode {} does not accept a launch-session context", mode));
    }
    return core::Ok();
  }
  if (mode != kOnline) {
    return core::Fail(K::kInvalidArgument, fmt::format("unsupported manifest launch.auth.mode: {:?}", mode));
  }
  if (!ctx) {
    return core::Fail(K::kInvalidArgument,
                      fmt::format("manifest requires {} authentication, but launch context is empty", kOnline));
  }
  if (LowerTrim(ctx->auth_mode) != kOnline) {
    return core::Fail(K::kInvalidArgument, fmt::format("manifest requires {} authentication, but launch context mode is {:?}",
                                                       kOnline, ctx->auth_mode));
  }
  if (core::IsBlank(ctx->access_token)) return core::Fail(K::kInvalidArgument, "Tavrolin Minecraft access token is empty");
  if (!ValidLaunchUUID(ctx->minecraft_uuid)) return core::Fail(K::kInvalidArgument, "Tavrolin Minecraft UUID is invalid");
  RETURN_IF_ERROR(ValidateProcessEnvironment(ctx->environment));
  RETURN_IF_ERROR(NormalizeAuthenticationEndpoint("session host", ctx->session_host, denied_domains));
  RETURN_IF_ERROR(NormalizeAuthenticationEndpoint("services host", ctx->services_host, denied_domains));
  RETURN_IF_ERROR(NormalizeAuthenticationEndpoint("profiles host", ctx->profiles_host, denied_domains));
  return core::Ok();
}

std::vector<std::string> FilterManagedGameArgs(const std::vector<std::string>& args) {
  return FilterArgs(args, {"--fullscreen", "--offlinedevelopermode"},
                    {"--version", "--server", "--port", "--quickplaymultiplayer"});
}

std::vector<std::string> FilterExternalAuthenticationArgs(const std::vector<std::string>& args) {
  return FilterArgs(args, {}, {"--accesstoken", "--uuid", "--xuid", "--clientid", "--usertype"});
}

std::vector<std::string> ApplyManifestAuthenticationJVMArgs(const std::vector<std::string>& args,
                                                            std::string_view mode, const ProcessLaunchContext* ctx,
                                                            std::span<const std::string_view> denied_domains) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (StartsWithAny(LowerTrim(a), {"-dminecraft.api.env=", "-dminecraft.api.auth.host=", "-dminecraft.api.account.host=",
                                     "-dminecraft.api.session.host=", "-dminecraft.api.services.host=",
                                     "-dminecraft.api.profiles.host=", "-dtavrolin.auth.mode="})) {
      continue;
    }
    out.push_back(a);
  }
  if (mode == "offline_test") {
    out.push_back("-Dtavrolin.auth.mode=offline_test");
  } else if (mode == kOnline && ctx) {
    const auto host = [&](std::string_view v) {
      return NormalizeAuthenticationEndpoint("host", v, denied_domains).value_or(std::string());
    };
    out.push_back("-Dminecraft.api.env=custom");
    out.push_back("-Dminecraft.api.session.host=" + host(ctx->session_host));
    out.push_back("-Dminecraft.api.services.host=" + host(ctx->services_host));
    out.push_back("-Dminecraft.api.profiles.host=" + host(ctx->profiles_host));
    out.push_back("-Dtavrolin.auth.mode=tavrolin_online");
  }
  return out;
}

// --- automatic connection ---

int ParseServerPort(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 5) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

ServerEndpoint SplitServerEndpoint(std::string_view text, int port) {
  const std::string t = Trim(text);
  const int kept = port >= 1 && port <= 65535 ? port : 0;
  if (t.empty()) return {"", kept};
  std::string host = t;
  int text_port = -1;
  // host:port, or [v6]:port
  if (t.starts_with("[")) {
    const auto close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':' &&
        t.find(':', close + 2) == std::string::npos) {
      host = t.substr(1, close - 1);
      text_port = ParseServerPort(t.substr(close + 2));
    }
  } else if (auto colon = t.find(':'); colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    host = t.substr(0, colon);
    text_port = ParseServerPort(t.substr(colon + 1));
  }
  host = Trim(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = Trim(host.substr(1, host.size() - 2));
  int p = kept;
  if (p == 0 && text_port > 0) p = text_port;
  return {host, p};
}

ServerEndpoint ResolveGameArgsEndpoint(const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = LowerTrim(args[i]);
    const bool has_next = i + 1 < args.size();
    if (a == "--quickplaymultiplayer" && has_next) return SplitServerEndpoint(args[i + 1], 0);
    if (a.starts_with("--quickplaymultiplayer=")) {
      const std::string raw = Trim(args[i]);
      return SplitServerEndpoint(raw.substr(raw.find('=') + 1), 0);
    }
    if (a == "--server" && has_next) {
      host = Trim(args[++i]);
    } else if (a.starts_with("--server=")) {
      const std::string raw = Trim(args[i]);
      host = Trim(raw.substr(raw.find('=') + 1));
    } else if (a == "--port" && has_next) {
      port = ParseServerPort(args[++i]);
    } else if (a.starts_with("--port=")) {
      port = ParseServerPort(a.substr(a.find('=') + 1));
    }
  }
  return SplitServerEndpoint(host, port);
}

ServerEndpoint ResolveAutoConnectEndpoint(const Manifest& manifest) {
  if (!core::IsBlank(manifest.launch.server_address)) {
    const int64_t p = manifest.launch.server_port;
    return SplitServerEndpoint(manifest.launch.server_address, p >= 1 && p <= 65535 ? int(p) : 0);
  }
  return ResolveGameArgsEndpoint(manifest.launch.game_args);
}

std::string FormatAutoConnectEndpoint(const ServerEndpoint& e) {
  const std::string host = Trim(e.host);
  if (host.empty()) return "";
  if (e.port < 1 || e.port > 65535) return host;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, e.port);
  return fmt::format("{}:{}", host, e.port);
}

// --- arguments ---

core::Result<std::vector<std::string>> BuildLaunchArgs(const Manifest* manifest, const fs::path& game_dir,
                                                       std::string_view classpath, std::string_view username,
                                                       const ProcessLaunchContext* ctx, const LaunchOptions& options,
                                                       std::span<const std::string_view> denied_domains) {
  if (!manifest) return core::Fail(core::ErrorKind::kInvalidArgument, "Minecraft manifest is nil");
  RETURN_IF_ERROR(ValidateLaunchAuthentication(manifest, ctx, denied_domains));
  const std::string mode = ManifestLaunchAuthMode(manifest);
  const int memory = options.memory_mb > 0 ? options.memory_mb : 2048;

  std::vector<std::string> jvm;
  for (const auto& a : manifest->launch.jvm_args) {
    if (StartsWithAny(LowerTrim(a), {"-xmx", "-xms"})) continue;
    jvm.push_back(a);
  }
  jvm.push_back(fmt::format("-Xms{}M", std::min(memory, 1024)));
  jvm.push_back(fmt::format("-Xmx{}M", memory));
  jvm.push_back("-Djava.library.path=" + (game_dir / "natives").string());
  jvm = ApplyManifestAuthenticationJVMArgs(jvm, mode, ctx, denied_domains);

  std::vector<std::string> game = {"--username", std::string(username),          "--version",
                                   manifest->mc_version, "--gameDir",            game_dir.string(),
                                   "--assetsDir",        (game_dir / "assets").string(), "--assetIndex",
                                   manifest->asset_index};
  auto extra = FilterManagedGameArgs(manifest->launch.game_args);
  if (mode == kOnline) extra = FilterExternalAuthenticationArgs(extra);
  game.insert(game.end(), extra.begin(), extra.end());
  if (mode == kOnline && ctx) {
    game.insert(game.end(), {"--accessToken", Trim(ctx->access_token), "--uuid", Trim(ctx->minecraft_uuid)});
  }
  if (options.auto_connect) {
    const std::string endpoint = FormatAutoConnectEndpoint(ResolveAutoConnectEndpoint(*manifest));
    if (!endpoint.empty()) game.insert(game.end(), {"--quickPlayMultiplayer", endpoint});
  }

  std::vector<std::string> out = std::move(jvm);
  out.push_back("-cp");
  out.push_back(std::string(classpath));
  out.push_back(manifest->main_class);
  out.insert(out.end(), game.begin(), game.end());
  return out;
}

// --- class path ---

ClasspathEntries ResolveClasspathFileEntries(const fs::path& game_root, std::string_view text) {
  ClasspathEntries out;
  if (text.empty()) return out;
  std::set<std::string> taken;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t semi = std::min(text.find(';', pos), text.size());
    const std::string piece = TrimCRLFTab(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (piece.empty()) continue;
    fs::path p(piece);
    if (!p.is_absolute()) {
      std::string rel = piece;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      p = game_root / rel;
    }
    p = p.lexically_normal();
    struct stat st {};
    // An entry holding the separator would split into two; it is as unusable as a missing one.
    if (p.native().find(kClasspathSeparator) != std::string::npos || ::stat(p.c_str(), &st) != 0 ||
        S_ISDIR(st.st_mode) || !taken.insert(Lower(p.string())).second) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back(p.string());
  }
  return out;
}

core::Result<std::string> Service::BuildClasspath(std::string_view server_code, const Manifest& manifest) const {
  const auto start = detail::Clock::now();
  const fs::path root = TRY(GameRoot(server_code));
  const fs::path file = root / "classpath.txt";
  if (auto text = core::ReadFile(file); text) {
    auto resolved = ResolveClasspathFileEntries(root, TrimCRLFTab(*text));
    if (resolved.skipped > 0) {
      launcherlog::Write(Level::kWarn, "classpath", "stale classpath entries ignored",
                         {{"server", server_code}, {"source", file}, {"skipped", resolved.skipped}});
    }
    if (!resolved.entries.empty()) {
      launcherlog::Write(Level::kInfo, "classpath", "classpath loaded from file",
                         {{"server", server_code},
                          {"source", file},
                          {"entries", resolved.entries.size()},
                          {"duration_ms", MillisSince(start)}});
      return Join(resolved.entries, kClasspathSeparator);
    }
  }
  std::vector<std::string> entries;
  const fs::path libraries = root / "libraries";
  struct stat st {};
  if (::stat(libraries.c_str(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("lstat " + libraries.string(), errno));
  }
  RETURN_IF_ERROR(detail::WalkDir(libraries, [&](const fs::path& path, bool is_dir, const core::Error* err) -> core::Status {
    if (err) return core::Fail(*err);
    if (!is_dir && Lower(path.string()).ends_with(".jar") && path.native().find(kClasspathSeparator) == std::string::npos) {
      entries.push_back(path.string());
    }
    return core::Ok();
  }));
  const fs::path version_jar = root / "versions" / manifest.mc_version / (manifest.mc_version + ".jar");
  if (!manifest.mc_version.empty() && ::stat(version_jar.c_str(), &st) == 0) entries.push_back(version_jar.string());
  if (entries.empty()) return core::Fail(core::ErrorKind::kNotFound, "empty classpath");
  launcherlog::Write(Level::kInfo, "classpath", "classpath built automatically",
                     {{"server", server_code}, {"entries", entries.size()}, {"duration_ms", MillisSince(start)}});
  return Join(entries, kClasspathSeparator);
}

}  // namespace launcher
