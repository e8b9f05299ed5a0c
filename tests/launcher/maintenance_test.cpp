// Verifying and repairing an installed client.
#include "launcher/maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "zip_builder.h"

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

TEST_F(MaintenanceTest, VerifyChangesNoFile) {
  PublishClient();
  launcher::Service svc(Options());
  ASSERT_TRUE(svc.RepairClient({}, "main", {}).status);
  // What an interrupted download left behind: launches and repairs clear it, a check does not.
  const fs::path leftover = Root() / "mods/.tavrolin-download-1234.tmp";
  ASSERT_TRUE(core::WriteFileAtomic(leftover, "half"));
  ASSERT_TRUE(svc.VerifyClient({}, "main"));
  EXPECT_TRUE(fs::exists(leftover));
  ASSERT_TRUE(svc.RepairClient({}, "main", {}).status);
  EXPECT_FALSE(fs::exists(leftover));
}

class RuntimeMaintenanceTest : public MaintenanceTest {
 protected:
  void PublishWithRuntime() {
    testsupport::TempDir tmp;
    testsupport::WriteZip(tmp / "rt.zip", {{"jdk/bin/java", "#!/bin/sh\nexit 0\n", 0755},
                                           {"jdk/lib/modules", std::string(3000, 'm')},
                                           {"jdk/legal/LICENSE", "../lib/modules", S_IFLNK | 0777}});
    runtime_zip_ = core::ReadFile(tmp / "rt.zip").value();
    core::Json m = BaseManifest("main");
    m["runtime"] = AddFile("runtime.zip", runtime_zip_);
    m["files"] = core::Json::array({AddFile("mods/a.jar", "mod-a")});
    m["managedDirs"] = {"mods"};
    Publish("main", m);
  }
  fs::path Java() const { return data_.path() / "runtime/main/bin/java"; }
  std::string runtime_zip_;
};

// The runtime is checked and repaired like the client: a damaged one counts as one more download.
TEST_F(RuntimeMaintenanceTest, ADamagedRuntimeIsReportedAndReinstalled) {
  PublishWithRuntime();
  launcher::Service svc(Options());
  auto fresh = svc.VerifyClient({}, "main");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->missing_files, 2);  // the client file and the runtime
  EXPECT_FALSE(fresh->runtime_healthy);
  auto installed = svc.RepairClient({}, "main", {});
  ASSERT_TRUE(installed.status) << installed.status.error().Message();
  EXPECT_EQ(installed.result->downloaded_files, 2);
  EXPECT_EQ(installed.result->downloaded_bytes, int64_t(5 + runtime_zip_.size()));
  EXPECT_TRUE(installed.result->healthy);
  ASSERT_EQ(::access(Java().c_str(), X_OK), 0);

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"not executable", [&] { fs::permissions(Java(), fs::perms::owner_read | fs::perms::owner_write); }},
      {"truncated", [&] { fs::resize_file(Java(), 3); }},
      {"emptied", [&] { fs::resize_file(Java(), 0); }},
      {"a library changed", [&] { ASSERT_TRUE(core::WriteFileAtomic(Java().parent_path().parent_path() / "lib/modules", "x")); }},
      {"a link changed", [&] {
         const fs::path link = Java().parent_path().parent_path() / "legal/LICENSE";
         fs::remove(link);
         fs::create_symlink("/etc/passwd", link);
       }},
      {"its record lost", [&] {
         for (const auto& e : fs::directory_iterator(Java().parent_path().parent_path())) {
           if (e.path().filename().string().starts_with(".tavrolin")) fs::remove(e.path());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    requests_.clear();
    auto damaged = svc.VerifyClient({}, "main");
    ASSERT_TRUE(damaged) << damaged.error().Message();
    EXPECT_FALSE(damaged->healthy);
    EXPECT_FALSE(damaged->runtime_healthy);
    EXPECT_EQ(damaged->missing_files, 1);
    EXPECT_EQ(damaged->missing_bytes, int64_t(runtime_zip_.size()));
    auto repaired = svc.RepairClient({}, "main", {});
    ASSERT_TRUE(repaired.status) << repaired.status.error().Message();
    EXPECT_TRUE(repaired.result->healthy);
    EXPECT_TRUE(repaired.result->runtime_healthy);
    EXPECT_EQ(repaired.result->downloaded_files, 1);
    EXPECT_EQ(::access(Java().c_str(), X_OK), 0);
    EXPECT_EQ(core::ReadFile(Java()).value(), "#!/bin/sh\nexit 0\n");
    const core::Json j = launcher::ToJson(*repaired.result);
    EXPECT_EQ(j["runtimeHealthy"], true);
  }
  // Healthy: nothing downloaded again.
  requests_.clear();
  auto healthy = svc.RepairClient({}, "main", {});
  ASSERT_TRUE(healthy.status);
  EXPECT_EQ(healthy.result->downloaded_files, 0);
  for (const auto& r : Requests()) EXPECT_EQ(r.find("/files/"), std::string::npos) << r;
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
