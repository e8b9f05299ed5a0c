// The update check and download against the real local development network: releases published
// through its control interface, signed with the development key, served from its content host.
// scripts/test-e2e starts the network and passes its ready file in TAVROLIN_DEVNET_READY.
#include <gtest/gtest.h>

#include "api/api.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "support/temp_dir.h"
#include "trust/test_key.h"
#include "trust/trust.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

// Sets up a small installation in a temporary directory: a file in place of the launcher
// executable, and a state directory. The API stack reports the same 1.0.31 as the updater options,
// so a release numbered 1.0.32 counts as newer.
class UpdaterDevnet : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ready = core::Env("TAVROLIN_DEVNET_READY");
    if (ready.empty()) GTEST_SKIP() << "the development network is not running (scripts/test-e2e starts it)";
    info_ = *core::ParseJson(core::ReadFile(ready).value());
    root_ = dir_.path() / ".tavrolin";
    fs::create_directories(root_ / "launcherdata" / "misc");
    // The content is plain text because the test never runs it. It is compared at the end to show
    // that checking and downloading do not touch the installed file.
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", "installed 1.0.31", {.mode = 0700}).has_value());
    stack_ = std::make_unique<api::Stack>(api::StackOptions{.base_url = info_["api_url"].get<std::string>(), .version = "1.0.31"});
  }

  // Publishes a release through the control interface.
  void Publish(const std::string& version, uint64_t sequence, const std::string& artifact) {
    http::Request req{.method = "POST", .url = info_["control_url"].get<std::string>() + "/control/releases"};
    req.headers.Set("Authorization", "Bearer " + info_["control_token"].get<std::string>());
    req.headers.Set("Content-Type", "application/json");
    // JSON strings must be valid UTF-8, which arbitrary artifact bytes are not, hence the Base64.
    req.body = core::DumpCompact({{"version", version}, {"sequence", sequence}, {"artifact_base64", core::Base64Encode(artifact)}});
    auto resp = http::Client().Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // Every call builds a new service, so what one check or download learns reaches the next only
  // through the files in state_dir. An empty key selects the release key from trust.
  updater::Service NewService(std::string key = "") {
    updater::Options o;
    o.target_exe = root_ / "Tavrolin";
    o.state_dir = root_ / "launcherdata" / "misc";
    o.release_public_key = key.empty() ? trust::ReleasePublicKey().value_or("") : key;
    o.version = "1.0.31";
    o.content_base = info_["content_url"].get<std::string>();
    o.allow_plain_content_origin = true;  // as in a development build
    o.api_base = stack_->BaseURL();
    o.api = stack_->NewClient(std::chrono::seconds(15));
    o.runtime.temp_dir = dir_.path();
    return updater::Service(std::move(o));
  }

  testsupport::TempDir dir_;
  core::Json info_;
  fs::path root_;
  std::unique_ptr<api::Stack> stack_;
};

TEST_F(UpdaterDevnet, OffersDownloadsAndRefusesWhatTheTrustStateForbids) {
  std::string artifact(400000, '\0');
  // The pattern starts 3, 10, 17 and, as 7 is odd, runs through all 256 byte values before it
  // repeats. The artifact therefore holds NUL and non-text bytes, which must survive upload and
  // download.
  for (size_t i = 0; i < artifact.size(); ++i) artifact[i] = char(i * 7 + 3);
  Publish("1.0.32", 500, artifact);

  auto check = NewService().Check();
  ASSERT_TRUE(check.has_value()) << check.error().Message();
  EXPECT_TRUE(check->UpdateAvailable);
  EXPECT_EQ(check->LatestVersion, "1.0.32");
  EXPECT_EQ(check->SHA256, core::Sha256Hex(artifact));

  std::vector<double> progress;
  auto file = NewService().DownloadLatestWithProgress([&](const updater::DownloadProgress& p) { progress.push_back(p.Progress); });
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(*core::ReadFile(file->FilePath), artifact);
  EXPECT_EQ(file->Sequence, 500u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  const fs::path state = root_ / "launcherdata" / "misc" / "launcher_release_state.json";
  // Kept as the reference after the accepted download. The refusals below must leave this file
  // byte for byte the same.
  const std::string trusted = core::ReadFile(state).value_or("");
  ASSERT_NE(trusted.find("\"sequence\": 500"), std::string::npos) << trusted;

  // A key other than the network's, a lower sequence and another release with the same sequence
  // are refused: no update, with the reason, and nothing changes on disk.
  auto expect_refused = [](const core::Result<updater::CheckResult>& r, const std::string& why) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(r->UpdateAvailable);
    EXPECT_EQ(r->Refused, why);
  };
  testsupport::Ed25519TestKey other;
  expect_refused(NewService(other.PublicRaw()).Check(), "release signature verification failed");

  // The version is higher than the accepted one but the sequence is lower, 499 against 500, which
  // shows that the sequence decides.
  Publish("1.0.33", 499, artifact);
  expect_refused(NewService().Check(),
                 "launcher release downgrade refused: candidate sequence 499 is below trusted sequence 500");

  // Version and sequence equal the accepted release, but one more byte gives the artifact another
  // digest, so the two releases conflict.
  Publish("1.0.32", 500, artifact + "x");
  expect_refused(NewService().Check(), "launcher release replay conflict at sequence 500");
  // The download must refuse by itself as well, without relying on a caller that ran Check first.
  // Here the refusal is an error, since there is no file to return.
  auto download = NewService().DownloadLatestWithProgress(nullptr);
  ASSERT_FALSE(download.has_value());

  EXPECT_EQ(core::ReadFile(state).value_or(""), trusted);
  EXPECT_EQ(core::ReadFile(root_ / "Tavrolin").value_or(""), "installed 1.0.31");
}

}  // namespace
