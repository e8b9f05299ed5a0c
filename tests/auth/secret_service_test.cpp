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

// The session store across a keyring that is stopped, locked and back. scripts/test-secretservice
// runs this once per phase, in a fresh process each time (as the launcher meets these states across
// runs), and changes the keyring between the phases:
//   up → (keyring stopped) → stopped → (started again) → back → (stopped with SIGSTOP) → frozen →
//   (locked) → locked → (unlocked) → unlocked
// TAVROLIN_SECRETSERVICE_STATE names a directory that keeps the file store between the phases.
class SecretServicePhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* phase = std::getenv("TAVROLIN_SECRETSERVICE_PHASE");
    const char* state = std::getenv("TAVROLIN_SECRETSERVICE_STATE");
    if (!phase || !state || !*phase || !*state) GTEST_SKIP() << "a phase of scripts/test-secretservice";
    phase_ = phase;
    files_ = std::make_shared<auth::FileCredentialStore>(fs::path(state) / "misc");
  }
  static std::string Target(const char* ns) { return auth::TargetName("http://127.0.0.1:8000/api/v1", "", ns); }
  auth::SessionStorage Storage(const char* ns) {
    auto machine_id = [] { return core::Result<std::string>(std::string(authtest::kMachineID)); };
    return auth::SessionStorage(
        {.target = Target(ns),
         .credentials = std::make_shared<auth::FallbackCredentialStore>(
             std::make_shared<auth::SecretServiceStore>(), files_,
             auth::BlobTimeFrom(machine_id, std::string(authtest::kLabel))),
         .legacy_files = {},
         .machine_id = machine_id,
         .label = std::string(authtest::kLabel)});
  }
  static auth::TokenStore At(const std::string& token, int seconds_ago) {
    auto r = authtest::Record(token);
    r.CreatedAt = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
    return r;
  }
  static std::optional<std::string> Token(const core::Result<std::optional<auth::TokenStore>>& r) {
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || !r->has_value()) return std::nullopt;
    return (*r)->RefreshToken;
  }
  bool InKeyring(const char* ns) {
    auth::SecretServiceStore keyring;
    auto r = keyring.Read(Target(ns));
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->has_value();
  }
  bool HasFile(const char* ns) { return fs::exists(files_->PathFor(Target(ns)).value()); }
  bool HasTombstone(const char* ns) { return fs::exists(files_->TombstonePathFor(Target(ns)).value()); }

  std::string phase_;
  std::shared_ptr<auth::FileCredentialStore> files_;
};

// "signout": signed out while the keyring was away; "refresh": refreshed while it was away.
TEST_F(SecretServicePhaseTest, KeyringStoppedLockedAndBack) {
  if (phase_ == "up") {
    ASSERT_TRUE(Storage("signout").SaveTokenStore(At("rt-signout", 60)));
    ASSERT_TRUE(Storage("refresh").SaveTokenStore(At("rt-refresh-old", 60)));
    EXPECT_TRUE(InKeyring("signout"));
    EXPECT_FALSE(HasFile("signout"));
  } else if (phase_ == "stopped") {
    auth::SecretServiceStore keyring;
    auto down = keyring.Read(Target("signout"));
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Is(core::ErrorKind::kUnavailable)) << down.error().Message();
    EXPECT_EQ(Token(Storage("signout").LoadTokenStore()), std::nullopt);
    ASSERT_TRUE(Storage("signout").DeleteTokenStore());
    EXPECT_TRUE(HasTombstone("signout"));
    ASSERT_TRUE(Storage("refresh").SaveTokenStore(At("rt-refresh-new", 0)));
    EXPECT_TRUE(HasFile("refresh"));
    EXPECT_EQ(Token(Storage("refresh").LoadTokenStore()), "rt-refresh-new");
  } else if (phase_ == "back") {
    EXPECT_EQ(Token(Storage("signout").LoadTokenStore()), std::nullopt);  // the sign-out holds
    EXPECT_FALSE(InKeyring("signout"));
    EXPECT_FALSE(HasTombstone("signout"));
    EXPECT_EQ(Token(Storage("refresh").LoadTokenStore()), "rt-refresh-new");  // newer than the keyring's copy
    EXPECT_TRUE(InKeyring("refresh"));
    EXPECT_FALSE(HasFile("refresh"));
  } else if (phase_ == "frozen") {
    // The keyring is there but never answers: the call gives up at its time limit (the bus's own
    // limit would take 25 s and read as "no keyring", sending the record to the file instead).
    auto store = std::make_shared<auth::SecretServiceStore>(std::chrono::milliseconds(1500));
    auth::FallbackCredentialStore both(store, files_);
    auto write = both.Write(Target("frozen"), "TAVR1-frozen");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().Is(core::ErrorKind::kTimeout)) << write.error().Message();
    EXPECT_EQ(write.error().Message(), "secret service store: no answer from the keyring within 1.5 s");
    EXPECT_EQ(write.error().Code(), auth::kKeyringTimeoutCode) << "the page offers a sign-in without remembering";
    EXPECT_FALSE(HasFile("frozen"));
    auto read = store->Read(Target("refresh"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(core::ErrorKind::kTimeout)) << read.error().Message();
  } else if (phase_ == "locked") {
    auto save = Storage("refresh").SaveTokenStore(At("rt-while-locked", 0));
    ASSERT_FALSE(save) << "a locked keyring took a record";
    EXPECT_FALSE(save.error().Is(core::ErrorKind::kUnavailable)) << save.error().Message();
    EXPECT_EQ(save.error().Code(), auth::kKeyringLockedCode) << save.error().Message();
    EXPECT_FALSE(HasFile("refresh"));
    auto load = Storage("refresh").LoadTokenStore();
    EXPECT_FALSE(load && load->has_value() && (*load)->RefreshToken == "rt-while-locked");
    EXPECT_FALSE(HasFile("refresh"));
  } else if (phase_ == "unlocked") {
    EXPECT_EQ(Token(Storage("refresh").LoadTokenStore()), "rt-refresh-new");
    EXPECT_FALSE(HasFile("refresh"));
    ASSERT_TRUE(Storage("refresh").DeleteTokenStore());
    EXPECT_FALSE(InKeyring("refresh"));
  } else {
    FAIL() << "unknown phase " << phase_;
  }
}
