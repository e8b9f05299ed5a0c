#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "buildconfig/settings.h"
#include "core/cancel.h"
#include "core/encoding.h"
#include "fixture.h"
#include "launcher/detail/internal.h"
#include "trust/trust.h"

namespace {

namespace fs = std::filesystem;

class ManifestTest : public testsupport::ContentTest {};

TEST_F(ManifestTest, FetchVerifiesDecodesAndFillsDefaultsWithoutTouchingTheTrustState) {
  core::Json doc = BaseManifest("alpha");
  doc["bootstrap"] = nullptr;
  doc["unknownKey"] = {{"ignored", true}};
  doc["files"] = {AddFile("mods/a.jar", "aaa")};
  const std::string bytes = core::DumpIndented(doc);  // the digest is over these exact bytes
  Publish("alpha", bytes);
  launcher::Service svc(Options());

  auto m = svc.FetchManifest("alpha");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->signed_digest, core::Sha256Hex(bytes));
  EXPECT_NE(m->signed_digest, core::Sha256Hex(core::DumpCompact(doc)));
  EXPECT_FALSE(m->bootstrap.has_value());
  EXPECT_EQ(m->launch.jvm_args, (std::vector<std::string>{"-Xms1G", "-Xmx2G"}));
  EXPECT_EQ(m->launch.game_args, std::vector<std::string>{"--x"});
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].size, 3);
  auto requests = Requests();  // the two are made at once
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/launcher/manifest/alpha", "/launcher/manifest/alpha/sig"}));
  EXPECT_FALSE(fs::exists(*svc.ManifestTrustStatePath("alpha")));
  auto loaded = LogLines("manifest loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("bootstrap=false"), std::string::npos) << loaded[0];
  EXPECT_NE(loaded[0].find("files=1 "), std::string::npos) << loaded[0];
  EXPECT_NE(loaded[0].find("signature_bytes=64"), std::string::npos) << loaded[0];

  // An empty game argument list gets the eight defaults.
  doc["launch"]["gameArgs"] = core::Json::array();
  Publish("alpha", doc);
  auto d = svc.FetchManifest("alpha");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->launch.game_args.size(), 8u);
  EXPECT_EQ(d->launch.game_args[1], "forge_client");
}

TEST_F(ManifestTest, SignatureProblemsAreRefused) {
  const std::string bytes = core::DumpCompact(BaseManifest("alpha"));
  const std::string good = key_.Sign(bytes);
  launcher::Service svc(Options());
  struct Case {
    std::string name;
    std::optional<std::string> signature;  // nullopt: 404
    std::string want;
  } cases[] = {
      {"404", std::nullopt,
       "fetch manifest signature: http status 404 for " + server_.URL("/launcher/manifest/alpha/sig")},
      {"63 bytes", good.substr(0, 63), "invalid release signature size"},
      {"65 bytes", good + "x", "invalid release signature size"},
      {"base64 text", core::Base64Encode(good), "invalid release signature size"},
      {"other key", testsupport::Ed25519TestKey().Sign(bytes), "release signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("alpha", bytes, c.signature.value_or(""));
    if (!c.signature) {
      std::lock_guard lock(mu_);
      signatures_.erase("alpha");
    }
    auto m = svc.FetchManifest("alpha");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  EXPECT_FALSE(LogLines("fetch manifest signature failed server=alpha error=http status 404").empty());
}

TEST_F(ManifestTest, MetadataRulesAndDecodingErrors) {
  launcher::Service svc(Options());
  struct Case {
    std::string name;
    std::function<void(core::Json&)> edit;
    std::string want;  // empty: accepted; otherwise the message's beginning
  } cases[] = {
      {"schema", [](core::Json& j) { j["schemaVersion"] = 2; }, "unsupported manifest schema version: 2"},
      {"kind", [](core::Json& j) { j["kind"] = "other"; }, "unexpected manifest kind: \"other\""},
      {"sequence zero", [](core::Json& j) { j["sequence"] = 0; }, "manifest sequence must be greater than zero"},
      {"sequence negative", [](core::Json& j) { j["sequence"] = -1; }, "decode manifest: "},
      {"size as text", [](core::Json& j) { j["files"] = {{{"path", "a"}, {"size", "1"}, {"sha256", "x"}}}; },
       "decode manifest: "},
      {"blank id", [](core::Json& j) { j["id"] = "  "; }, "manifest id is empty"},
      {"server case", [](core::Json& j) { j["serverCode"] = "Alpha"; },
       "manifest serverCode mismatch: expected alpha, got Alpha"},
      {"published", [](core::Json& j) { j["publishedAt"] = "yesterday"; }, "manifest publishedAt is invalid: "},
      {"mode mixed case", [](core::Json& j) { j["launch"]["auth"]["mode"] = "  Offline_TEST "; }, ""},
      {"mode blank", [](core::Json& j) { j["launch"]["auth"]["mode"] = "   "; }, "manifest launch.auth.mode is empty"},
      {"mode unknown", [](core::Json& j) { j["launch"]["auth"]["mode"] = " Premium"; },
       "unsupported manifest launch.auth.mode: \" Premium\""},
      {"bootstrap absent", [](core::Json& j) { j.erase("bootstrap"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json doc = BaseManifest("alpha");
    c.edit(doc);
    Publish("alpha", doc);
    auto m = svc.FetchManifest("alpha");
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
    }
  }
}

TEST_F(ManifestTest, FilePathsLeavingTheGameRootAreRefusedBeforeAnyDownload) {
  launcher::Service svc(Options());
  for (std::string bad : {"../../.bashrc", "mods/../../escape.jar", "..", ".", "", "C:\\Windows\\evil.dll"}) {
    SCOPED_TRACE(bad);
    core::Json doc = BaseManifest("alpha");
    doc["files"] = {AddFile("mods/ok.jar", "ok"), AddFile(bad, "evil")};
    Publish("alpha", doc);
    auto m = svc.FetchManifest("alpha");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), "invalid manifest file path: " + bad);

    // A manifest that did not come through the fetch is refused by the scan and the sync as well.
    launcher::Manifest direct;
    direct.files = {{"mods/ok.jar", 2, core::Sha256Hex("ok")}, {bad, 4, core::Sha256Hex("evil")}};
    auto scan = svc.CollectMissingFiles({}, "alpha", direct);
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().Message(), "invalid manifest file path: " + bad);
    auto sync = svc.SyncFiles({}, "alpha", {{"mods/ok.jar", 2, core::Sha256Hex("ok")}, {bad, 4, core::Sha256Hex("evil")}}, 6);
    ASSERT_FALSE(sync.has_value());
    EXPECT_EQ(sync.error().Message(), "invalid manifest file path: " + bad);
  }
  for (const auto& r : Requests()) EXPECT_FALSE(r.starts_with("/minecraft/")) << r;
  EXPECT_FALSE(fs::exists(data_.path() / "alpha/mods"));
}

TEST_F(ManifestTest, TrustStateRefusesDowngradeAndReplayAndIsOnlyAdvancedByAnInstall) {
  launcher::Service svc(Options());
  core::Json v7 = BaseManifest("alpha", 7);
  Publish("alpha", v7);
  auto installed = svc.FetchManifest("alpha");
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(svc.MarkInstalled("alpha", *installed).has_value());

  // The trust-state file: fixed member order, two-space indentation, final newline, 0600.
  const fs::path state_path = data_.path() / "launcherdata/misc/client_manifest_alpha.json";
  const std::string state = core::ReadFile(state_path).value();
  EXPECT_TRUE(state.starts_with("{\n  \"schemaVersion\": 1,\n  \"serverCode\": \"alpha\",\n  \"sequence\": 7,\n"
                                "  \"manifestSha256\": \"" + installed->signed_digest + "\",\n  \"releaseId\": \"r7\",\n"
                                "  \"publishedAt\": \"2025-03-14T09:26:53Z\",\n  \"recordedAt\": \""))
      << state;
  EXPECT_TRUE(state.ends_with("Z\"\n}\n")) << state;
  struct stat st {};
  ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"same bytes again", core::DumpCompact(v7), ""},
      {"same sequence, other bytes", core::DumpCompact(v7) + " ",
       "manifest replay conflict: trusted sequence 7 has different signed bytes"},
      {"older", core::DumpCompact(BaseManifest("alpha", 6)),
       "manifest downgrade refused: candidate sequence 6 is below trusted sequence 7"},
      {"newer", core::DumpCompact(BaseManifest("alpha", 8)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("alpha", c.bytes);
    auto m = svc.FetchManifest("alpha");
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
  // Fetching the newer release did not advance the trust state.
  EXPECT_NE(core::ReadFile(state_path).value().find("\"sequence\": 7,"), std::string::npos);
  EXPECT_FALSE(LogLines("manifest anti-downgrade validation failed server=alpha sequence=6").empty());

  // A record for another spelling of the code blocks every fetch.
  ASSERT_TRUE(core::WriteFileAtomic(state_path, R"({"serverCode":"ALPHA","sequence":7,"manifestSha256":"ab"})"));
  Publish("alpha", v7);
  auto blocked = svc.FetchManifest("alpha");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "manifest trust state is invalid");
  ASSERT_TRUE(core::WriteFileAtomic(state_path, "{not json"));
  blocked = svc.FetchManifest("alpha");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("decode manifest trust state: ")) << blocked.error().Message();

  auto bad_code = svc.ManifestTrustStatePath("al/pha");
  ASSERT_FALSE(bad_code.has_value());
  EXPECT_EQ(bad_code.error().Message(), "invalid server code for trust state: \"al/pha\"");
}

// A launch fetches the manifest again each time; unchanged bytes are not decoded twice, but what the
// bytes are checked against (the server asked for, the trust state, the bytes themselves) still is.
TEST_F(ManifestTest, UnchangedBytesAreDecodedOnceYetCheckedOnEveryFetch) {
  launcher::Service svc(Options());
  const launcher::Service copy = svc;
  core::Json v7 = BaseManifest("alpha", 7);
  v7["files"] = {AddFile("mods/a.jar", "aaa")};
  Publish("alpha", v7);
  auto first = svc.FetchManifest("alpha");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto again = copy.FetchManifest("alpha");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->signed_digest, first->signed_digest);
  EXPECT_EQ(again->sequence, 7u);
  ASSERT_EQ(again->files.size(), 1u);
  EXPECT_EQ(again->files[0].path, "mods/a.jar");
  EXPECT_EQ(again->files[0].sha256, first->files[0].sha256);
  EXPECT_EQ(again->launch.jvm_args, first->launch.jvm_args);
  EXPECT_EQ(again->launch.game_args, first->launch.game_args);

  // The same signed bytes served for another server are still refused for it.
  Publish("beta", core::DumpCompact(v7));
  auto beta = svc.FetchManifest("beta");
  ASSERT_FALSE(beta.has_value());
  EXPECT_EQ(beta.error().Message(), "manifest serverCode mismatch: expected beta, got alpha");

  // New bytes are decoded afresh.
  core::Json v8 = BaseManifest("alpha", 8);
  v8["files"] = {AddFile("mods/b.jar", "bb")};
  Publish("alpha", v8);
  auto newer = svc.FetchManifest("alpha");
  ASSERT_TRUE(newer.has_value()) << newer.error().Message();
  EXPECT_EQ(newer->sequence, 8u);
  ASSERT_EQ(newer->files.size(), 1u);
  EXPECT_EQ(newer->files[0].path, "mods/b.jar");

  // A trust state that moved past the remembered manifest refuses it.
  core::Json v9 = BaseManifest("alpha", 9);
  Publish("alpha", v9);
  auto v9_manifest = svc.FetchManifest("alpha");
  ASSERT_TRUE(v9_manifest.has_value());
  ASSERT_TRUE(svc.MarkInstalled("alpha", *v9_manifest).has_value());
  Publish("alpha", v8);
  auto old = svc.FetchManifest("alpha");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Message(), "manifest downgrade refused: candidate sequence 8 is below trusted sequence 9");

  // So do the same bytes with a signature that no longer matches.
  Publish("alpha", core::DumpCompact(v9), std::string(64, 'x'));
  EXPECT_FALSE(svc.FetchManifest("alpha").has_value());
}

}  // namespace

namespace {

TEST(DefaultServiceOptionsTest, UseTheBuiltInContentOriginAndReleaseKey) {
  auto options = launcher::DefaultServiceOptions();
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  EXPECT_EQ(options->content_base, buildconfig::kContentURL);
  EXPECT_EQ(options->release_public_key, trust::ReleasePublicKey().value());
  EXPECT_EQ(options->bootstrap_workers, 8);
  EXPECT_EQ(options->bootstrap_chunk_size, 33554432);
}

}  // namespace

namespace {

TEST_F(ManifestTest, HostileSignedDocumentsAreRefusedWithAnError) {
  launcher::Service svc(Options());
  const std::string base = core::DumpCompact(BaseManifest("alpha"));
  const auto with = [&](const std::string& member) { return base.substr(0, base.size() - 1) + "," + member + "}"; };
  const std::string a = core::Sha256Hex("a"), b = core::Sha256Hex("b");
  struct Case {
    std::string name, bytes, want;  // want: the message's beginning
  } cases[] = {
      {"number beyond double", with(R"("x": 1e400)"), "decode manifest: "},
      {"nesting of 100000 arrays", with("\"x\": " + std::string(100000, '[') + std::string(100000, ']')),
       "decode manifest: json: nesting exceeds"},
      {"port beyond int64", with(R"("launch": {"auth": {"mode": "none"}, "serverPort": 18446744073709551615})"),
       "decode manifest: "},
      {"size as a fraction", with(R"("files": [{"path": "a", "size": 1.5, "sha256": "x"}])"), "decode manifest: "},
      {"same file twice", with(R"("files": [{"path": "mods/a.jar", "size": 1, "sha256": ")" + a +
                                R"("}, {"path": "mods/./a.jar", "size": 1, "sha256": ")" + b + "\"}]"),
       "duplicate manifest file path: mods/./a.jar"},
      {"same file with another slash", with(R"("files": [{"path": "mods/a.jar", "size": 1, "sha256": ")" + a +
                                            R"("}, {"path": "mods\\a.jar", "size": 1, "sha256": ")" + b + "\"}]"),
       "duplicate manifest file path: mods\\a.jar"},
      {"file inside a file", with(R"("files": [{"path": "mods/a.jar", "size": 1, "sha256": ")" + a +
                                  R"("}, {"path": "mods/a.jar/b", "size": 1, "sha256": ")" + b + "\"}]"),
       "manifest file path mods/a.jar/b lies inside file mods/a.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("alpha", c.bytes);
    auto m = svc.FetchManifest("alpha");
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }
}

TEST_F(ManifestTest, FetchesAreCappedTimeLimitedAndCancellable) {
  testsupport::FakeServer hostile;
  std::atomic<bool> release{false};
  hostile.http().Get("/launcher/manifest/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(launcher::kMaxManifestBytes + 1, ' '), "application/json");
  });
  hostile.http().Get("/launcher/manifest/bigsig", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  hostile.http().Get("/launcher/manifest/bigsig/sig", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(launcher::kMaxSignatureBytes + 1, 's'), "application/octet-stream");
  });
  hostile.http().Get("/launcher/manifest/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  // Its document alone is at fault.
  hostile.http().Get("/launcher/manifest/stall/sig", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64, 's'), "application/octet-stream");
  });
  hostile.http().Get("/launcher/manifest/slowsig", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  hostile.http().Get(R"(/launcher/manifest/(nodoc|slowsig)/sig)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  hostile.Start();
  auto options = Options();
  options.content_base = hostile.Base();
  options.manifest_timeout = std::chrono::seconds(2);
  launcher::Service svc(options);
  // The size limits must hold without the time limit's help: a busy machine may take longer than 2 s
  // to serve 16 MiB.
  auto roomy = options;
  roomy.manifest_timeout = std::chrono::seconds(60);
  launcher::Service unhurried(roomy);

  struct Case {
    const char* code;
    std::string want;  // the message's beginning
    core::ErrorKind kind;
    const launcher::Service* service;
  } cases[] = {
      {"huge", "fetch manifest: ", core::ErrorKind::kProtocol, &unhurried},
      {"bigsig", "fetch manifest signature: ", core::ErrorKind::kProtocol, &unhurried},
      {"stall", "fetch manifest: ", core::ErrorKind::kTimeout, &svc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto m = c.service->FetchManifest(c.code);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
    EXPECT_EQ(m.error().Kind(), c.kind) << m.error().Message();
  }

  options.manifest_timeout = std::chrono::minutes(5);
  launcher::Service patient(options);
  // The player cancels a moment after the fetch began.
  const auto cancel_soon = [](std::stop_source& source) {
    return std::jthread([&source] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      source.request_stop();
    });
  };
  std::stop_source stop;
  std::jthread canceller = cancel_soon(stop);
  auto cancelled = patient.FetchManifest(stop.get_token(), "stall");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(core::kCancelled)) << cancelled.error().Message();
  canceller.join();

  // The signature is fetched beside the document: a stalled signature is given up with a failed
  // document and with the caller, not waited for. The watchdog ends the stall should that break.
  std::atomic<bool> watchdog_fired{false};
  std::jthread watchdog([&](std::stop_token done) {
    if (core::SleepFor(done, std::chrono::seconds(10))) watchdog_fired = true, release = true;
  });
  auto no_document = patient.FetchManifest("nodoc");
  ASSERT_FALSE(no_document.has_value());
  EXPECT_TRUE(no_document.error().Message().starts_with("fetch manifest: http status 404")) << no_document.error().Message();
  std::stop_source stop_signature;
  std::jthread signature_canceller = cancel_soon(stop_signature);
  auto slow_signature = patient.FetchManifest(stop_signature.get_token(), "slowsig");
  ASSERT_FALSE(slow_signature.has_value());
  EXPECT_TRUE(slow_signature.error().Is(core::kCancelled)) << slow_signature.error().Message();
  EXPECT_FALSE(watchdog_fired.load()) << "a stalled signature was waited for";
  watchdog.request_stop();
  release = true;
}

}  // namespace
