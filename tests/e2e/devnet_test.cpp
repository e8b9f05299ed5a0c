// The launcher's service and content code against the real local development network, so that
// both sides of each protocol are checked together: device proofs, the compatibility gate, the
// server catalogue, signed manifests, client files, the Java runtime and the bootstrap archive.
// scripts/test-e2e starts the network and passes its ready file in TAVROLIN_DEVNET_READY.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/api.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/strings.h"
#include "deviceidentity/deviceidentity.h"
#include "launcher/launcher.h"
#include "servers/servers.h"
#include "support/temp_dir.h"
#include "trust/trust.h"

namespace fs = std::filesystem;

namespace {

class DevnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ready = core::Env("TAVROLIN_DEVNET_READY");
    if (ready.empty()) GTEST_SKIP() << "the development network is not running (scripts/test-e2e starts it)";
    auto doc = core::ParseJson(core::ReadFile(ready).value());
    ASSERT_TRUE(doc.has_value());
    info_ = *doc;
  }
  // The requests the network recorded for a path of the service API.
  core::Json RecordedRequests(const std::string& path) {
    http::Request req{.url = info_["control_url"].get<std::string>() + "/control/requests?service=api&path=" + path};
    req.headers.Set("Authorization", "Bearer " + info_["control_token"].get<std::string>());
    auto resp = http::Client().Do(req);
    if (!resp || resp->status != 200) return core::Json::array();
    auto doc = core::ParseJson(resp->body);
    if (!doc) return core::Json::array();
    return doc->is_array() ? *doc : doc->value("requests", core::Json::array());
  }
  core::Json info_;
  testsupport::TempDir root_;
};

TEST_F(DevnetTest, SignedRequestsPassTheGateAndTheCatalogueIsFilteredAndOrdered) {
  deviceidentity::Service device;
  ASSERT_TRUE(device.Init(root_.path().string(), "0123456789abcdef0123456789abcdef").has_value());
  api::StackOptions options = api::DefaultStackOptions(&device);
  options.base_url = info_["api_url"].get<std::string>();
  api::Stack stack(options);
  servers::Service catalogue(stack.NewClient(std::chrono::seconds(15)), stack.BaseURL(),
                             std::string(buildconfig::kLauncherVersion));
  auto list = catalogue.GetServers("minecraft");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> codes;
  for (const auto& s : *list) codes.push_back(s.Code);
  EXPECT_EQ(codes, (std::vector<std::string>{"main", "test", "classic"}));

  // The network checked the device proof of the catalogue request and found it valid.
  const core::Json recorded = RecordedRequests("/api/v1/servers/public");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back()["device_proof"]["status"], "valid") << recorded.back().dump();
}

TEST_F(DevnetTest, MainClientInstallsFromSignedManifestWithJavaAndBootstrap) {
  http::Client http({.user_agent = "Tavrolin-Launcher-e2e"});
  auto key = trust::ReleasePublicKey();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  launcher::Service svc({.content_base = info_["content_url"].get<std::string>(),
                         .release_public_key = *key,
                         .data_root = root_.path(),
                         .http = &http});
  auto manifest = svc.FetchManifest("main");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Message();
  EXPECT_EQ(manifest->server_code, "main");

  std::stop_source stop;
  auto java = svc.EnsureJava(stop.get_token(), *manifest, {});
  ASSERT_TRUE(java.has_value()) << java.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(java->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << *java;

  if (manifest->bootstrap) {
    auto boot = svc.EnsureBootstrap(stop.get_token(), "main", *manifest, {});
    ASSERT_TRUE(boot.has_value()) << boot.error().Message();
  }
  auto scan = svc.CollectMissingFiles(stop.get_token(), "main", *manifest);
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  ASSERT_TRUE(svc.SyncFiles(stop.get_token(), "main", scan->pending, scan->pending_bytes).has_value());
  ASSERT_TRUE(svc.CleanManagedDirs("main", *manifest).has_value());
  ASSERT_TRUE(svc.MarkInstalled("main", *manifest).has_value());

  auto again = svc.CollectMissingFiles(stop.get_token(), "main", *manifest);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->pending.empty());
  EXPECT_TRUE(svc.HasInstallMarker("main", *manifest));
}

}  // namespace
