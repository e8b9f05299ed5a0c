// The start-up sequence in process, with a fake application object.
#include <gtest/gtest.h>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "startup/startup.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Records on its way out, as the real application does when it stops its tasks.
struct LoudApp {
  ~LoudApp() { launcherlog::Infof("app", "application object destroyed"); }
};

TEST(StartupSequence, TheApplicationObjectEndsBeforeTheLog) {
  testsupport::TempDir root;
  testsupport::ScopedEnv env;
  env.Set("TAVROLIN_DATA_ROOT", root.path().string());
  std::unique_ptr<LoudApp> app;
  startup::Inputs in;
  in.args = {"dev"};
  in.create_app = [&](const startup::StartContext&) -> core::Status {
    app = std::make_unique<LoudApp>();
    return core::Ok();
  };
  in.run_shell = [](const startup::StartContext&) -> core::Status { return core::Ok(); };
  in.destroy_app = [&] { app.reset(); };
  EXPECT_EQ(startup::Run(in), 0);
  EXPECT_EQ(app, nullptr);
  const std::string log = core::ReadFile(root / "launcherdata/logs/launcher.log").value_or("");
  const auto destroyed = log.find("[app] application object destroyed");
  const auto closed = log.find("[logger] logger closed");
  ASSERT_NE(destroyed, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(destroyed, closed);
}

}  // namespace
