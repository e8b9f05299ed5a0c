// Verifying and repairing an installed client.
#include "launcher/maintenance.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

class MaintenanceTest : public testsupport::ContentTest {
 protected:
  void PublishClient() {
    core::Json m = BaseManifest("main");
    m["files"] = core::Json::array({AddFile("mods/a.jar", "mod-a"), AddFile("mods/b.jar", "mod-b"),
                                    AddFile("config/c.txt", "config")});
    m["managedDirs"] = {"mods"};
    Publish("main", m);
  }
  fs::path Root() const { return data_.path() / "main"; }
};

TEST_F(MaintenanceTest, VerifyReportsDamageWithoutTouchingItAndRepairFixesIt) {
  PublishClient();
  launcher::Service svc(Options());
  auto fresh = svc.VerifyClient({}, "  MAIN ");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->server_code, "main");
  EXPECT_EQ(fresh->missing_files, 3);
  EXPECT_EQ(fresh->extra_files, 0);
  EXPECT_FALSE(fresh->healthy);
  EXPECT_TRUE(fs::is_directory(Root()));

  auto installed = svc.RepairClient({}, "main", {});
  ASSERT_TRUE(installed.status) << installed.status.error().Message();
  EXPECT_EQ(installed.result->downloaded_files, 3);
  EXPECT_TRUE(installed.result->healthy);

  // One deleted, one corrupted and one unmanaged file.
  fs::remove(Root() / "mods/a.jar");
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "config/c.txt", "CONFIG"));
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "mods/extra.jar", "x"));
  auto damaged = svc.VerifyClient({}, "main");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->missing_files, 2);
  EXPECT_EQ(damaged->missing_bytes, 5 + 6);
  EXPECT_EQ(damaged->extra_files, 1);
  EXPECT_FALSE(damaged->healthy);
  EXPECT_TRUE(fs::exists(Root() / "mods/extra.jar"));
  EXPECT_EQ(core::ReadFile(Root() / "config/c.txt").value(), "CONFIG");
  EXPECT_FALSE(fs::exists(Root() / "mods/a.jar"));

  std::vector<std::string> progress_paths;
  auto repaired = svc.RepairClient({}, "main", [&](int, int, const std::string& path, const launcher::DownloadProgress&,
                                                   int64_t, int64_t) { progress_paths.push_back(path); });
  ASSERT_TRUE(repaired.status) << repaired.status.error().Message();
  EXPECT_EQ(repaired.result->downloaded_files, 2);
  EXPECT_EQ(repaired.result->downloaded_bytes, 11);
  EXPECT_TRUE(repaired.result->healthy);
  EXPECT_FALSE(progress_paths.empty());
  EXPECT_FALSE(fs::exists(Root() / "mods/extra.jar"));
  EXPECT_EQ(core::ReadFile(Root() / "config/c.txt").value(), "config");
  auto again = svc.VerifyClient({}, "main");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->healthy);
  const core::Json j = launcher::ToJson(*repaired.result);
  EXPECT_EQ(j["downloadedFiles"], 2);
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["serverCode"], "main");
}

TEST_F(MaintenanceTest, InvalidServerCodeFailsBeforeAnyRequest) {
  launcher::Service svc(Options());
  for (std::string_view code : {"ma.in", "", "  ", "../x"}) {
    EXPECT_EQ(svc.VerifyClient({}, code).error().Message(), "invalid server code") << code;
    EXPECT_EQ(svc.RepairClient({}, code, {}).status.error().Message(), "invalid server code") << code;
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
