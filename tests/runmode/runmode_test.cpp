/*
 * Tables of inputs for the predicates that classify a start by its arguments, environment or
 * executable path. Arguments and environment are passed in as plain vectors, so a row needs no
 * setup and rows do not affect each other.
 */
#include "runmode/runmode.h"

#include <gtest/gtest.h>

namespace {

// Arguments are trimmed and compared without case: "  DeV " matches, but "development" does not,
// as the whole word counts. Variable names are treated the same way, and a blank value counts as
// unset.
TEST(IsShellToolingRun, ArgumentsAndEnvironment) {
  struct Case {
    std::vector<std::string> args, env;
    bool tooling;
  } cases[] = {
      {{}, {}, false},
      {{"  DeV "}, {}, true},
      {{"--webshell-dev"}, {}, true},
      {{"--webshell-anything"}, {}, true},
      {{"-webshell-x"}, {}, true},
      {{"--devserver=localhost:34115"}, {}, true},
      {{"tavrolin://server/alpha"}, {}, false},
      {{"development"}, {}, false},
      {{}, {"VITE_DEV_SERVER_URL=   "}, false},
      {{}, {"VITE_DEV_SERVER_URL=http://localhost:5173"}, true},
      {{}, {" webshell_dev =1"}, true},
      {{}, {"WEBSHELL"}, false},          // no "=": ignored
      {{}, {"SHELL=/bin/bash"}, false},  // the login shell variable is not ours
      {{}, {"PATH=/usr/bin", "HOME=/root"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runmode::IsShellToolingRun(c.args, c.env), c.tooling)
        << (c.args.empty() ? "" : c.args[0]) << " / " << (c.env.empty() ? "" : c.env[0]);
  }
}

// Both kinds of slash separate elements and trailing ones are skipped. The name may be followed by
// ".exe" or "-linux", but not by a further letter.
TEST(IsShellBindingsExecutablePath, LastElementDecides) {
  struct Case {
    std::string path;
    bool bindings;
  } cases[] = {
      {"/tmp/x/webshellbindings", true},   {"C:\\build\\WebShellBindings.exe", true},
      {"/tmp/webshellbindings-linux", true}, {"/opt/tavrolin/Tavrolin", false},
      {"/tmp/webshellbindings/", true},    {"", false},
      {"///", false},                      {"webshellbindingsx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runmode::IsShellBindingsExecutablePath(c.path), c.bindings) << c.path;
}

// The flag may stand at any position, but here neither case nor an attached value is forgiven.
TEST(VersionRequested, OnlyTheExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"--version"}, true},
      {{"--automation", "--version"}, true},
      {{}, false},
      {{"-version"}, false},
      {{"--version=1"}, false},
      {{"tavrolin://server/--version"}, false},
      {{"--VERSION"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(runmode::VersionRequested(c.args), c.version) << (c.args.empty() ? "" : c.args.back());
}

}  // namespace
