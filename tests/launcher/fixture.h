// A content network on a loopback port for the game-client tests: signed manifests, client files
// addressed by digest, and a request log; plus a launcher::Service pointed at it with a test key and
// a temporary data root whose launcher log the tests can read.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "core/json.h"
#include "core/sha256.h"
#include "launcher/launcher.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "trust/test_key.h"

namespace testsupport {

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(launcherlog::Init(data_.path()));
    launcherlog::SetDebug(true);
    server_.http().Get(R"(/launcher/manifest/([^/]+)(/sig)?)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      const std::string code = req.matches[1];
      const bool sig = req.matches[2].length() > 0;
      auto& table = sig ? signatures_ : manifests_;
      auto it = table.find(code);
      if (it == table.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.http().Get(R"(/minecraft/client/([^/]+)/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      if (serve_file_ && serve_file_(req.matches[2], res)) return;
      std::lock_guard lock(mu_);
      auto it = files_.find(req.matches[2]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    launcherlog::Close();
  }

  launcher::ServiceOptions Options() const {
    return {.content_base = server_.Base(), .release_public_key = key_.PublicRaw(), .data_root = data_.path()};
  }

  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req.path);
    ports_.insert(req.remote_port);
  }
  // Connections the server has answered on (each has a client port of its own).
  size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A valid manifest document for the server; tests change members before publishing.
  static core::Json BaseManifest(const std::string& code, uint64_t sequence = 7) {
    return core::Json{{"schemaVersion", 3},
                      {"kind", "tavrolin.minecraft.client.manifest"},
                      {"sequence", sequence},
                      {"publishedAt", "2025-03-14T09:26:53Z"},
                      {"id", "r" + std::to_string(sequence)},
                      {"serverCode", code},
                      {"mcVersion", "1.20.1"},
                      {"assetIndex", "5"},
                      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                      {"runtime", {{"path", "runtime.zip"}, {"size", 0}, {"sha256", ""}}},
                      {"files", core::Json::array()},
                      {"launch", {{"auth", {{"mode", "none"}}}, {"jvmArgs", core::Json::array()}, {"gameArgs", {"--x"}}}}};
  }

  // Serves bytes as the manifest of code, with a signature by the test key (or the one given).
  void Publish(const std::string& code, const std::string& bytes, std::optional<std::string> signature = {}) {
    std::lock_guard lock(mu_);
    manifests_[code] = bytes;
    signatures_[code] = signature.value_or(key_.Sign(bytes));
  }
  void Publish(const std::string& code, const core::Json& manifest) { Publish(code, core::DumpCompact(manifest)); }

  // Serves content under its digest and returns the manifest entry for path.
  core::Json AddFile(const std::string& path, const std::string& content) {
    const std::string sha = core::Sha256Hex(content);
    std::lock_guard lock(mu_);
    files_[sha] = content;
    return core::Json{{"path", path}, {"size", content.size()}, {"sha256", sha}};
  }

  std::string LogText() const { return core::ReadFile(data_.path() / "launcherdata/logs/launcher.log").value_or(""); }
  std::vector<std::string> LogLines(std::string_view needle) const {
    std::vector<std::string> out;
    const std::string text = LogText();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }

  TempDir data_;
  Ed25519TestKey key_;
  FakeServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> manifests_, signatures_, files_;
  std::vector<std::string> requests_;
  std::set<int> ports_;
  // When set, answers file requests (by digest) first; false: the served files answer.
  std::function<bool(const std::string& sha, httplib::Response& res)> serve_file_;
};

}  // namespace testsupport
