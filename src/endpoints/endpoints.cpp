/*
 * Builds the addresses for one run: the build's constants are copied first, then, in a development
 * build only, environment variables may replace the four site addresses one by one. Each candidate
 * is trimmed, stripped of trailing slashes and checked before it is taken; one that fails the
 * check is listed in the result and the build's value stays.
 */
#include "endpoints/endpoints.h"

#include <fmt/format.h>

#include "buildconfig/settings.h"
#include "core/strings.h"
#include "core/url.h"

namespace endpoints {
namespace {

// Strips repeated slashes too: "host//" becomes "host", so a path can be appended with its own
// "/".
std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An origin (or base address) given in the environment: http or https to a host, without user
// information, query or fragment.
bool UsableAddress(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return false;
  const std::string scheme = core::Lower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty() && u->opaque.empty() && !u->has_user &&
         !u->has_query && !u->has_fragment;
}

}  // namespace

BuildHosts FromBuild() {
  return {.development = buildconfig::kChannel == "dev",
          .content = buildconfig::kContentURL,
          .signin = "",
          .account = buildconfig::kAccountURL,
          .site = buildconfig::kSiteURL,
          .connectivity_host = buildconfig::kConnectivityHost,
          .connectivity_check_url = buildconfig::kConnectivityCheckURL};
}

Hosts Resolve(const BuildHosts& build, const std::function<std::string(std::string_view name)>& env) {
  Hosts h{.content = WithoutTrailingSlash(std::string(build.content)),
          .signin = WithoutTrailingSlash(std::string(build.signin)),
          .account = WithoutTrailingSlash(std::string(build.account)),
          .site = WithoutTrailingSlash(std::string(build.site)),
          .connectivity_host = std::string(build.connectivity_host),
          .connectivity_check_url = std::string(build.connectivity_check_url)};
  // A release build returns before env is called even once.
  if (!build.development) return h;
  auto take = [&](std::string_view name, std::string& into) {
    const std::string value = WithoutTrailingSlash(core::Trim(env(name)));
    // Blank counts as unset, and so does a value of slashes alone: neither is listed as refused.
    if (value.empty()) return false;
    if (!UsableAddress(value)) {
      h.refused.push_back(fmt::format("{}: not an http or https address without user, query or fragment", name));
      return false;
    }
    into = value;
    // Only the content address needs this result: the check URL follows it when it is accepted.
    return true;
  };
  // The development build's connectivity check asks its content network whether "the internet"
  // answers: the same network the run was pointed at.
  if (take(kContentVariable, h.content)) h.connectivity_check_url = h.content + "/generate_204";
  take(kSignInVariable, h.signin);
  take(kAccountVariable, h.account);
  take(kSiteVariable, h.site);
  return h;
}

Hosts ForThisProcess() {
  return Resolve(FromBuild(), [](std::string_view name) { return core::Env(std::string(name).c_str()); });
}

}  // namespace endpoints
