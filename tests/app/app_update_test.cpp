#include <gtest/gtest.h>

#include <atomic>

#include "app/app.h"
#include "app/events.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "launcherlog/launcherlog.h"
#include "shell/headless.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/release_fixture.h"

namespace fs = std::filesystem;

namespace {

// The update operations against one loopback server for API and content; the installed launcher
// is a script that does nothing, so the helper it copies is harmless.
class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_ = std::string(200000, 'n');
    testsupport::ServeLauncherRelease(server_.http(), &release_doc_, &artifact_);
    server_.Start();
    root_ = dir_.path() / ".tavrolin";
    fs::create_directories(root_ / "launcherdata" / "misc");
    fs::create_directories(dir_.path() / "tmp");
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", "#!/bin/sh\nexit 0\n", {.mode = 0700}).has_value());
    Publish(core::Sha256Hex(artifact_));

    app::Deps deps;
    deps.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray");
    };
    deps.physical_memory = [] { return core::Result<uint64_t>(uint64_t(8) << 30); };
    deps.updater_options = [this](const fs::path& root) {
      updater::Options o;
      o.target_exe = root / "Tavrolin";
      o.state_dir = root / "launcherdata" / "misc";
      o.release_public_key = key_.PublicRaw();
      o.version = "1.0.31";
      o.content_base = server_.Base();
      o.allow_plain_content_origin = true;
      o.api_base = server_.URL("/api/v1");
      o.api = api::Client(std::make_shared<api::HTTPTransport>(), std::chrono::seconds(15));
      o.runtime.executable_path = [root] { return core::Result<fs::path>(root / "Tavrolin"); };
      o.runtime.temp_dir = dir_.path() / "tmp";
      return o;
    };
    app_ = app::NewApp(root_, true, std::move(deps));
    app_->SetBeforeLauncherRestart([this] { restarts_++; });
    bindings_ = app::Bindings(*app_);
    app_->Startup(shell_);
  }
  void TearDown() override { app_.reset(); }

  void Publish(const std::string& sha) {
    auto p = testsupport::ReleasePayload("1.0.32", 2, server_.URL(testsupport::kArtifactPath), sha,
                                         int64_t(artifact_.size()));
    release_doc_ = core::DumpCompact(testsupport::SignedRelease(key_, p));
  }
  shell::Outcome Call(std::string_view op, core::Json args = core::Json::array()) {
    core::Json msg{{"id", 1}, {"op", op}, {"args", std::move(args)}};
    return shell::HeadlessShell::Call(bindings_, msg.dump());
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) {
      if (e.name == app::events::kUpdateStatus) out.push_back(e.payload->get<std::string>());
    }
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::FakeServer server_;
  testsupport::Ed25519TestKey key_;
  std::string artifact_;
  std::string release_doc_;
  fs::path root_;
  std::unique_ptr<app::App> app_;
  shell::Bindings bindings_;
  shell::HeadlessShell shell_;
  std::atomic<int> restarts_{0};
};

TEST_F(AppUpdateTest, CheckAnswersTheFrontEndShape) {
  auto out = Call("CheckLauncherUpdate");
  ASSERT_TRUE(out.ok) << out.value.dump();
  const auto& j = out.value;
  EXPECT_EQ(j["current_version"], "1.0.31");
  EXPECT_EQ(j["latest_version"], "1.0.32");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["sha256"], core::Sha256Hex(artifact_));
  EXPECT_FALSE(j.contains("update_deferred_until"));
}

TEST_F(AppUpdateTest, ASuccessfulUpdateStagesTheTransactionAndQuits) {
  auto out = Call("ApplyLauncherUpdate", core::Json::array({"", ""}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Скачиваем обновление...", "Проверяем файл обновления...",
                                                  "Применяем обновление...", "Перезапускаем лаунчер..."}));
  std::vector<std::string> stages;
  for (const auto& e : shell_.Events()) {
    if (e.name == app::events::kUpdateProgress) stages.push_back((*e.payload)["stage"].get<std::string>());
  }
  ASSERT_GT(stages.size(), 4u) << "download reports come in between";
  EXPECT_EQ(stages.front(), "downloading");
  EXPECT_EQ(stages.back(), "restarting");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(shell_.Operations().back(), "quit");
  EXPECT_TRUE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
  EXPECT_EQ(*core::ReadFile(root_ / "Tavrolin.new"), artifact_);
}

TEST_F(AppUpdateTest, AFailedDownloadReportsAndKeepsRunning) {
  Publish(std::string(64, 'a'));
  auto out = Call("ApplyLauncherUpdate", core::Json::array({"", ""}));
  ASSERT_FALSE(out.ok);
  std::vector<std::string> errors;
  for (const auto& e : shell_.Events()) {
    if (e.name == app::events::kUpdateError) errors.push_back(e.payload->get<std::string>());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("sha256 mismatch: expected aaaa")) << errors[0];
  EXPECT_EQ(restarts_.load(), 0);
  for (const auto& op : shell_.Operations()) EXPECT_NE(op, "quit");
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
}

}  // namespace
