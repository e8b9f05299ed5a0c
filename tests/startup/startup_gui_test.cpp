// The start-up sequence through to the real desktop shell: needs an X display (scripts/test-desktop).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/fileio.h"
#include "run_launcher.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using startuptest::Outcome;
using startuptest::RunLauncher;

namespace {

TEST(StartupDesktop, DevelopmentRunLogsARedactedStartRecordAndStopsCleanlyOnSigterm) {
  testsupport::TempDir home;
  const fs::path log = home / ".tavrolin-dev/launcherdata/logs/launcher.log";
  // The log doubles as the ready file: RunLauncher polls it for "application starting", for about
  // 10 s at most, before it sends SIGTERM.
  const Outcome o = RunLauncher(home.path(), {"dev", "--accessToken", "secret"}, log);
  // Death by the signal itself would give 128 + 15 = 143, so 0 needs a normal exit.
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string text = core::ReadFile(log).value_or("");
  EXPECT_NE(text.find("[app] launcher started"), std::string::npos) << text;
  EXPECT_NE(text.find("mode=development"), std::string::npos);
  EXPECT_NE(text.find(R"(\"--accessToken\" \"<redacted>\")"), std::string::npos) << text;
  // Searches the whole log, not just the start record.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("api_url=http://127.0.0.1:8000/api/v1"), std::string::npos);
  EXPECT_NE(text.find("launcher stopped normally"), std::string::npos);
  EXPECT_NE(text.find("[device] device identity initialised key_type=software-p256-file trust=software key_id="),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(home / ".tavrolin-dev/launcherdata/misc/device-identity.p256"));
  // With fewer than two characters, size() - 2 below would wrap around.
  ASSERT_GT(text.size(), 1u);
  // Skips the final newline: in "a\nb\n" the search runs back from index 2, finds index 1 and
  // leaves "b\n".
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(last.find("[logger] logger closed"), std::string::npos) << last;
}

}  // namespace
