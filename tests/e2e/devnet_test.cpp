// The launcher's service and content code against the real local development network, so that
// both sides of each protocol are checked together: device proofs, the compatibility gate, the
// server catalogue, signed manifests, client files, the Java runtime and the bootstrap archive.
// scripts/test-e2e starts the network and passes its ready file in TAVROLIN_DEVNET_READY.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "api/api.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/strings.h"
#include "deviceidentity/deviceidentity.h"
#include "launcher/launcher.h"
#include "servers/servers.h"
#include "support/devnet_control.h"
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
  core::Json Control(const std::string& method, const std::string& path, const core::Json& body = nullptr) {
    return testsupport::DevnetControl(info_, method, path, body);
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

// A fresh client's files travel as streams over one or two connections when the content network
// speaks HTTP/2. A file whose transfer fails on the way (a reset stream, a 503) is fetched again
// alone; a missing file or wrong bytes end the synchronisation after one request, and nothing wrong
// is ever committed.
TEST_F(DevnetTest, ClientFilesTravelAsStreamsOfFewConnectionsAndOnlyAFailedFileIsAskedAgain) {
  auto key = trust::ReleasePublicKey();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  http::Client http({.user_agent = "Tavrolin-Launcher-e2e"});
  launcher::ServiceOptions options{.content_base = info_["content_url"].get<std::string>(),
                                   .release_public_key = *key,
                                   .data_root = root_.path(),
                                   .http = &http};
  options.download_retry.first_backoff = std::chrono::milliseconds(20);
  launcher::Service svc(options);
  auto manifest = svc.FetchManifest("main");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Message();

  struct Case {
    const char* name;
    core::Json fault;  // on one file; null: none
    bool ok;
    int victim_requests;
    core::ErrorKind kind;
  };
  const Case cases[] = {
      {"clean", nullptr, true, 1, core::ErrorKind::kOther},
      {"reset stream", {{"mode", "drop"}, {"times", 1}}, true, 2, core::ErrorKind::kOther},
      {"503 once", {{"mode", "fail"}, {"status", 503}, {"times", 1}}, true, 2, core::ErrorKind::kOther},
      {"404", {{"mode", "fail"}, {"status", 404}}, false, 1, core::ErrorKind::kNotFound},
      {"wrong bytes", {{"mode", "fail"}, {"status", 200}, {"body", {{"wrong", true}}}}, false, 1,
       core::ErrorKind::kIntegrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(svc.GameRoot("main").value());
    auto scan = svc.CollectMissingFiles({}, "main", *manifest);
    ASSERT_TRUE(scan.has_value()) << scan.error().Message();
    ASSERT_GE(scan->pending.size(), 8u);
    // A file whose digest no other file shares, so that its requests can be told apart.
    std::map<std::string, int> uses;
    for (const auto& f : scan->pending) ++uses[f.sha256];
    const launcher::PendingFile* victim = nullptr;
    for (size_t i = scan->pending.size() / 2; i < scan->pending.size() && !victim; ++i) {
      if (uses[scan->pending[i].sha256] == 1 && scan->pending[i].size > 0) victim = &scan->pending[i];
    }
    ASSERT_NE(victim, nullptr);
    const std::string victim_path = "/minecraft/client/main/files/" + victim->sha256;

    Control("DELETE", "/faults");
    Control("DELETE", "/connections");
    const auto since = Control("GET", "/requests?service=content");
    const int64_t seq = since.is_array() && !since.empty() ? since.back().value("seq", int64_t(0)) : 0;
    if (!c.fault.is_null()) {
      core::Json fault = c.fault;
      fault["service"] = "content";
      fault["path"] = victim_path;
      if (fault.contains("body")) fault["inflate_bytes"] = victim->size;  // the right size, other bytes
      ASSERT_FALSE(Control("POST", "/faults", fault).is_null());
    }
    auto st = svc.SyncFiles({}, "main", scan->pending, scan->pending_bytes);
    Control("DELETE", "/faults");
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(svc.CollectMissingFiles({}, "main", *manifest).value().pending.empty());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(c.kind)) << st.error().Message();
      auto dest = svc.GameRoot("main").value() / victim->path;
      EXPECT_FALSE(fs::exists(dest)) << dest;
    }
    for (const auto& entry : fs::recursive_directory_iterator(svc.GameRoot("main").value())) {
      EXPECT_EQ(entry.path().filename().string().find(".tavrolin-download-"), std::string::npos) << entry.path();
    }

    const core::Json counts = Control("GET", "/connections")["content"];
    // The connection of the manifest's batch (or the case before) may carry this one too.
    EXPECT_LE(counts.value("connections", 99), 2) << counts.dump();
    EXPECT_EQ(counts.value("http1", -1), 0) << counts.dump();
    if (c.ok) {
      EXPECT_GT(counts.value("max_concurrent_streams", 0), 4) << counts.dump();
      // A stream whose body arrived whole ends cleanly: resets (one per file) are what content
      // networks close the connection over.
      EXPECT_EQ(counts.value("client_resets", -1), 0) << counts.dump();
    }
    int victim_requests = 0;
    const auto recorded = Control("GET", "/requests?service=content&path=" + victim_path);
    for (const auto& r : recorded) victim_requests += r.value("seq", int64_t(0)) > seq ? 1 : 0;
    EXPECT_EQ(victim_requests, c.victim_requests);
  }
}

}  // namespace
