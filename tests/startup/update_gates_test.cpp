// The self-update gates at the start of the real launcher executable.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fileio.h"
#include "run_launcher.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string active_record;  // written to the open-transaction file when not empty
  std::string err;            // standard error begins with this
  std::string log;            // the launcher log holds this
};

TEST(UpdateGates, EndTheStartBeforeAnyWindow) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"helper", {"dev", "--tavrolin-update-helper=" + id, "--tavrolin-update-token=abc"}, "", "",
       "[updater] launcher update helper failed: open "},
      {"helper without token", {"dev", "--tavrolin-update-helper=" + id}, "", "",
       "launcher update helper failed: launcher update helper token is missing"},
      {"transaction without record", {"dev", "--tavrolin-update-transaction=" + id}, "",
       "Launcher update recovery error: launcher update transaction state is missing\n",
       "launcher update startup recovery failed: launcher update transaction state is missing"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home;
    const fs::path root = home / "root";
    fs::create_directories(root / "launcherdata" / "misc");
    if (!c.active_record.empty()) {
      std::ofstream(root / "launcherdata" / "misc" / "launcher_update_active.json") << c.active_record;
    }
    testsupport::TempDir io;
    const auto o = startuptest::RunLauncher(home.path(), c.args, {}, {"TAVROLIN_DATA_ROOT=" + root.string()}, io);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.name << ": " << o.err;
    const std::string log = core::ReadFile(root / "launcherdata" / "logs" / "launcher.log").value_or("");
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("launcher started"), std::string::npos) << c.name << ": ends before the start record";
    EXPECT_EQ(log.find("application starting"), std::string::npos) << c.name << ": no window";
  }
}

// A record that cannot be read never stops the launcher: it is kept aside for diagnostics, the
// previous executable comes back from its backup, and the start goes on with a warning. The
// launcher runs from its installed place, the only one that settles the root's records.
TEST(UpdateGates, AnUnreadableRecordIsSetAsideAndTheStartGoesOn) {
  testsupport::TempDir home;
  const fs::path root = home / "root";
  const fs::path misc = root / "launcherdata" / "misc";
  fs::create_directories(misc);
  fs::copy_file(TAVROLIN_EXE, root / "Tavrolin");
  std::ofstream(misc / "launcher_update_active.json") << "{broken";
  testsupport::TempDir io;
  const auto o = startuptest::RunLauncher(home.path(), {"dev"}, {}, {"TAVROLIN_DATA_ROOT=" + root.string()}, io,
                                          root / "Tavrolin");
  EXPECT_EQ(o.err.find("Launcher update recovery error"), std::string::npos) << o.err;
  const std::string log = core::ReadFile(root / "launcherdata" / "logs" / "launcher.log").value_or("");
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("unreadable launcher update record set aside"), std::string::npos) << log;
  EXPECT_NE(log.find("launcher started"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(misc / "launcher_update_active.json"));
  EXPECT_EQ(core::ReadFile(misc / "launcher_update_active.json.unreadable").value_or(""), "{broken");
}

}  // namespace
