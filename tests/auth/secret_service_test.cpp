// The Secret Service store against a real gnome-keyring in a private D-Bus session. Run by
// scripts/test-secretservice, which sets TAVROLIN_SECRETSERVICE_TEST=1; skipped elsewhere so that a
// developer's own keyring is never touched.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/session_storage.h"
#include "auth/storage_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* enabled = std::getenv("TAVROLIN_SECRETSERVICE_TEST");
    if (!enabled || std::string(enabled) != "1") GTEST_SKIP() << "needs scripts/test-secretservice";
  }
  std::string Target(const char* ns) { return auth::TargetName("http://127.0.0.1:8000/api/v1", "", ns); }
};

TEST_F(SecretServiceTest, StoreReadAndRemoveABinaryBlob) {
  auth::SecretServiceStore store;
  const std::string target = Target("raw");
  std::string blob = "TAVR1";
  for (int i = 0; i < 256; ++i) blob.push_back(char(i));  // every byte value, NUL included
  ASSERT_TRUE(store.Write(target, blob));
  auto read = store.Read(target);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, blob);
  EXPECT_FALSE(store.Read(Target("other")).value().has_value());
  ASSERT_TRUE(store.Write(target, "TAVR1-replaced"));
  EXPECT_EQ(store.Read(target).value().value(), "TAVR1-replaced");
  ASSERT_TRUE(store.Remove(target));
  EXPECT_FALSE(store.Read(target).value().has_value());
  EXPECT_TRUE(store.Remove(target));
}

TEST_F(SecretServiceTest, SessionGoesToTheKeyringAndNotToAFile) {
  testsupport::TempDir data;
  auto files = std::make_shared<auth::FileCredentialStore>(data / "launcherdata/misc");
  auth::SessionStorage storage({.target = Target("session"),
                                .credentials = std::make_shared<auth::FallbackCredentialStore>(
                                    std::make_shared<auth::SecretServiceStore>(), files),
                                .legacy_files = {},
                                .machine_id = [] { return core::Result<std::string>(std::string(authtest::kMachineID)); },
                                .label = std::string(authtest::kLabel)});
  const std::string token = "rt-keyring-0e9d8c7b6a5f";
  ASSERT_TRUE(storage.SaveTokenStore(authtest::Record(token)));
  EXPECT_FALSE(fs::exists(files->PathFor(storage.Target()).value()));
  auto loaded = storage.LoadTokenStore();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ((*loaded)->RefreshToken, token);

  // The keyring's own files hold neither the token nor the plain record.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path keyrings = fs::path(home) / ".local/share/keyrings";
  EXPECT_TRUE(authtest::AnyFileContains(keyrings, "GnomeKeyring"));  // the keyring really is on disk
  EXPECT_FALSE(authtest::AnyFileContains(keyrings, token));

  ASSERT_TRUE(storage.DeleteTokenStore());
  EXPECT_FALSE(storage.LoadTokenStore().value().has_value());
}

}  // namespace
