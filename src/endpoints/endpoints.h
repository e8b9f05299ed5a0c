// The network addresses one run of the launcher talks to besides the service API (api::BaseURL):
// the content network, the sign-in, account and public sites, and the connectivity check's targets.
// A release build uses the hosts it was built with, whatever the environment says. A development
// build takes each address from its environment variable when one is set, so that a development
// network on ports of its own (a test suite's, or a second one beside the first) is reached without
// a rebuild; the build's loopback defaults stand for the variables that are unset.
//
//   const endpoints::Hosts hosts = endpoints::ForThisProcess();   // once, at start
//   launcher::ServiceOptions o{.content_base = hosts.content, …};  // handed to each service
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace endpoints {

inline constexpr std::string_view kContentVariable = "TAVROLIN_CDN_URL";
inline constexpr std::string_view kSignInVariable = "TAVROLIN_SIGNIN_URL";
inline constexpr std::string_view kAccountVariable = "TAVROLIN_LK_URL";
inline constexpr std::string_view kSiteVariable = "TAVROLIN_SITE_URL";

struct Hosts {
  std::string content;  // the content network's origin, without a trailing "/"
  // The sign-in site's origin when the environment names one; empty: the service API's own rule
  // (auth::SignInSiteFor).
  std::string signin;
  std::string account;                 // the account site's origin
  std::string site;                    // the public site's origin
  std::string connectivity_host;       // the host name the connectivity check resolves
  std::string connectivity_check_url;  // the endpoint answering 204 that it fetches
  // Variables that were set but could not be used (not an http or https address), with the reason:
  // the start-up sequence logs them and the build's value stands.
  std::vector<std::string> refused;
};

// The hosts a build was made with.
struct BuildHosts {
  bool development = false;  // a development build: the environment may name other hosts
  std::string_view content, signin, account, site, connectivity_host, connectivity_check_url;
};
BuildHosts FromBuild();

// The hosts for this run, from the build's and the environment's (read through `env`, "" when unset).
Hosts Resolve(const BuildHosts& build, const std::function<std::string(std::string_view name)>& env);
// The same with the process's environment.
Hosts ForThisProcess();

}  // namespace endpoints
