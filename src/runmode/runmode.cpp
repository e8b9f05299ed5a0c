/*
 * Answers three separate questions about a start of the program by comparing its arguments,
 * environment entries or executable path with fixed names. The functions keep no state and do not
 * call one another. The two shell checks build their names from kShellName and ignore case, while
 * the version check is exact.
 */
#include "runmode/runmode.h"
#include "core/strings.h"

#include <algorithm>
#include <array>

namespace runmode {
namespace {

using core::Trim;
using core::Lower;
using core::Upper;

}  // namespace

bool IsShellToolingRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string name = Lower(std::string(kShellName));
  const std::array<std::string, 13> words = {
      "dev", "vite", "bindings", "frontend", "generate", "devserver", "-devserver", "--devserver", "-assetserver",
      "--assetserver", "--" + name, "--" + name + "-dev", "--" + name + "-bindings"};
  // The words above must equal the whole argument, so "dev" matches but "devices" does not; these
  // need only begin it, as in "--devserver=localhost".
  const std::array<std::string, 6> prefixes = {"--devserver=", "-devserver=", "--assetserver=", "-assetserver=",
                                               "--" + name + "-", "-" + name + "-"};
  for (const auto& arg : args) {
    const std::string a = Lower(Trim(arg));
    if (std::find(words.begin(), words.end(), a) != words.end()) return true;
    for (const auto& p : prefixes) {
      if (a.starts_with(p)) return true;
    }
  }
  const std::string up = Upper(std::string(kShellName));
  const std::array<std::string, 8> names = {"VITE_DEV_SERVER_URL", up,          up + "_ENV",
                                            up + "_BUILD",         up + "_DEV", up + "_DEVSERVER",
                                            up + "_VITE_DEV_SERVER_URL", up + "_VITE_DEVSERVER_URL"};
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // A blank value counts as unset: "WEBSHELL_DEV=" is passed over, while "WEBSHELL_DEV=0" marks
    // a tooling run.
    if (Trim(std::string_view(entry).substr(eq + 1)).empty()) continue;
    const std::string key = Upper(Trim(std::string_view(entry).substr(0, eq)));
    if (std::find(names.begin(), names.end(), key) != names.end()) return true;
  }
  return false;
}

bool IsShellBindingsExecutablePath(std::string_view path) {
  std::string p = Trim(path);
  // Makes Windows paths split on any system: "C:\Tools\WebshellBindings.exe" ends as
  // "webshellbindings.exe" and matches.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string base;
  if (p.empty()) {
    base = ".";
  } else {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") {
      base = "/";
    } else {
      const auto slash = p.rfind('/');
      base = slash == std::string::npos ? p : p.substr(slash + 1);
    }
  }
  base = Lower(base);
  const std::string stem = Lower(std::string(kShellName)) + "bindings";
  return base == stem || base == stem + ".exe" || base.starts_with(stem + "-");
}

bool VersionRequested(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--version") != args.end();
}

}  // namespace runmode
