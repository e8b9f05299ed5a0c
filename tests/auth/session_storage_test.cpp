/*
 * Checks session storage from the inside out: sealing a token blob, target names and machine ids,
 * then whole save, load and delete cycles. SessionStorageTest gives each test a temporary root,
 * environment variables pointing into it and a service that is down, so records land in a file.
 * SessionTruthTest puts MemoryStore in place of that service and switches it between up, down and
 * locked in the middle of a test. The order of those switches matters: a save goes to the store
 * that answers at that moment, and a later load with the keyring up reconciles the two.
 */
#include "auth/session_storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/storage_fixture.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using authtest::kLabel;
using authtest::kMachineID;

namespace {

std::string LegacyBlob() { return core::ReadFile(fs::path(TAVROLIN_TEST_DATA) / "auth/auth.dat").value(); }

TEST(SessionBlobTest, ReadsABlobWrittenByAnotherImplementation) {
  auto plain = auth::Decrypt(LegacyBlob(), kMachineID, kLabel);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto record = auth::DecodeTokenStore(*plain);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->RefreshToken, "rt-legacy-5d1c9e");
  EXPECT_EQ(record->Device, "QuillStone Launcher");
  EXPECT_FALSE(record->OAuth);
  EXPECT_EQ(core::FormatRFC3339Nano(record->CreatedAt), "2025-03-14T06:26:53.5Z");
}

TEST(SessionBlobTest, RoundTripAndLayout) {
  const std::string plain = R"({"refresh_token":"abc"})";
  auto a = auth::Encrypt(plain, kMachineID, kLabel);
  auto b = auth::Encrypt(plain, kMachineID, kLabel);
  ASSERT_TRUE(a && b);
  // Five bytes of magic, a 12-byte nonce, ciphertext as long as the plaintext and a 16-byte GCM
  // tag: the 23 bytes here give 5 + 12 + 23 + 16 = 56.
  EXPECT_EQ(a->size(), 5 + 12 + plain.size() + 16);
  EXPECT_TRUE(a->starts_with("TAVR1"));
  EXPECT_NE(a->substr(5, 12), b->substr(5, 12));  // fresh nonce each time
  EXPECT_EQ(auth::Decrypt(*a, kMachineID, kLabel).value(), plain);
}

TEST(SessionBlobTest, DamagedOrForeignBlobsAreRefused) {
  const std::string good = LegacyBlob();
  std::string tampered = good;
  // Byte 30 lies beyond the 17 bytes of magic and nonce, so the header stays intact and only
  // authentication can notice the flipped bit.
  tampered[30] = char(tampered[30] ^ 0x01);
  std::string tampered_magic_area = good;
  tampered_magic_area[8] = char(tampered_magic_area[8] ^ 0x80);  // inside the nonce
  struct Case {
    const char* name;
    std::string blob;
    std::string machine_id;
    std::string error;
  };
  // 17 bytes are just magic and nonce and count as too short; 18 pass the length check and fail in
  // GCM. A bad magic is reported as the hex of the first five bytes, so "hello" becomes
  // 68656c6c6f. A wrong machine id gives the same error as damage, since it only leads to another
  // key.
  const Case cases[] = {
      {"17 bytes", good.substr(0, 17), std::string(kMachineID), "auth data too short"},
      {"bad magic", "TAVR2" + good.substr(5), std::string(kMachineID), "bad magic: 5441565232"},
      {"text instead of a blob", "hello, world and more text", std::string(kMachineID), "bad magic: 68656c6c6f"},
      {"18 bytes", good.substr(0, 18), std::string(kMachineID), "gcm.Open: cipher: message authentication failed"},
      {"tampered ciphertext", tampered, std::string(kMachineID), "gcm.Open: cipher: message authentication failed"},
      {"tampered nonce", tampered_magic_area, std::string(kMachineID), "gcm.Open: cipher: message authentication failed"},
      {"another machine", good, "fedcba9876543210fedcba9876543210", "gcm.Open: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = auth::Decrypt(c.blob, c.machine_id, kLabel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  EXPECT_FALSE(auth::Decrypt(good, kMachineID, "another-label"));
}

TEST(SessionTargetTest, DigitsFollowTheEndpointAndTestNamespace) {
  const std::string prod = "https://api.tavrolin.example/api/v1";
  // An empty first argument selects the default endpoint given second. The digits are pinned
  // because records are looked up by this name: if they changed, a session stored earlier would
  // not be found.
  EXPECT_EQ(auth::TargetName("", prod, ""), "Tavrolin/Launcher/Session/v1/22878f7cae39952d67f5563462ee46e0");
  EXPECT_EQ(auth::TargetName("  HTTPS://API.TAVROLIN.EXAMPLE/api/v1/ ", prod, ""), auth::TargetName("", prod, ""));
  EXPECT_EQ(auth::TargetName("http://127.0.0.1:8000/api/v1", prod, ""),
            "Tavrolin/Launcher/Session/v1/8e6ff74ee82d2a4c572bc7fcc2ab5549");
  EXPECT_EQ(auth::TargetName("http://127.0.0.1:8000/api/v1", prod, "ns1"),
            "Tavrolin/Launcher/Session/v1/74877c160931130416474fbc5e9b4921");
}

TEST(MachineIDTest, ReadsTheFirstFileThatExists) {
  testsupport::TempDir dir;
  ASSERT_TRUE(core::WriteFileAtomic(dir / "b", "  5f3c\n"));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "blank", " \n"));
  EXPECT_EQ(auth::MachineIDFrom({dir / "a", dir / "b"}).value(), "5f3c");
  // A file that exists ends the search even when it is blank: b holds a usable id but is not
  // consulted.
  auto blank = auth::MachineIDFrom({dir / "blank", dir / "b"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "machine id is empty");
  auto none = auth::MachineIDFrom({dir / "a", dir / "c"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("read machine id: ")) << none.error().Message();
}

class SessionStorageTest : public ::testing::Test {
 protected:
  // LegacySessionFiles() finds its candidates through these variables, so they must be set before
  // Options() is called. They apply to the whole process, so tests that need other values cannot
  // run beside these in one process.
  void SetUp() override {
    ::setenv("TAVROLIN_DATA_ROOT", (root_ / "old-root").c_str(), 1);
    ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVROLIN_DATA_ROOT");
    ::unsetenv("APPDATA");
  }
  // Each call builds new options over the same files_, so separate storages see the same records.
  // The service half stays down, which sends every operation to the file. The machine id callback
  // captures this and reads machine_id_ when called: a test can change the id after building the
  // storage, but the storage must not outlive the fixture.
  auth::SessionStorageOptions Options() {
    return {.target = auth::TargetName("http://127.0.0.1:8000/api/v1", "", "unit"),
            .credentials = std::make_shared<auth::FallbackCredentialStore>(
                std::make_shared<authtest::UnavailableStore>(), files_),
            .legacy_files = auth::LegacySessionFiles(),
            .machine_id = [this]() -> core::Result<std::string> {
              if (machine_id_.empty()) return core::Fail(core::ErrorKind::kNotFound, "machine id is empty");
              return machine_id_;
            },
            .label = std::string(kLabel)};
  }
  fs::path CredFile() { return files_->PathFor(Options().target).value(); }

  // Has to be declared before files_, whose initializer uses it, because members are initialized
  // in the order of declaration.
  testsupport::TempDir root_;
  std::shared_ptr<auth::FileCredentialStore> files_ =
      std::make_shared<auth::FileCredentialStore>(root_ / "data/launcherdata/misc");
  std::string machine_id_{kMachineID};
};

TEST_F(SessionStorageTest, FileFallbackRoundTripKeepsNothingInClearText) {
  auth::SessionStorage storage(Options());
  EXPECT_FALSE(storage.LoadTokenStore().value().has_value());
  const std::string token = "rt-8c1f0e6a7d2b4c93a5e1";
  ASSERT_TRUE(storage.SaveTokenStore(authtest::Record(token, true)));

  struct stat st {};
  ASSERT_EQ(::stat(CredFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(CredFile().filename().string().starts_with("session-"));
  // The search covers the entire root, so a leftover temporary copy in clear text would be found
  // as well as the record.
  EXPECT_FALSE(authtest::AnyFileContains(root_.path(), token));
  EXPECT_FALSE(authtest::AnyFileContains(root_.path(), std::string(kMachineID)));

  auto loaded = storage.LoadTokenStore();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->RefreshToken, token);
  EXPECT_TRUE((*loaded)->OAuth);
  EXPECT_EQ((*loaded)->Client, "launcher");
  EXPECT_EQ((*loaded)->Env, "prod");

  ASSERT_TRUE(storage.DeleteTokenStore());
  EXPECT_FALSE(fs::exists(CredFile()));
  EXPECT_FALSE(storage.LoadTokenStore().value().has_value());
  EXPECT_TRUE(storage.DeleteTokenStore());  // nothing left: still fine
}

TEST_F(SessionStorageTest, RecordJsonLeavesOAuthOutForPasswordSignIn) {
  const std::string password = auth::EncodeTokenStore(authtest::Record("r1", false));
  const std::string browser = auth::EncodeTokenStore(authtest::Record("r1", true));
  EXPECT_EQ(password.find("\"oauth\""), std::string::npos);
  // Record() stamps the current time, so this comparison stops right before the value of
  // created_at and the next one resumes right after it. Together they pin the order of the fields.
  EXPECT_TRUE(browser.starts_with(R"({"oauth":true,"version":1,"refresh_token":"r1","created_at":")")) << browser;
  EXPECT_TRUE(password.ends_with(R"(","client":"launcher","device":"QuillStone Launcher","env":"prod"})")) << password;
}

TEST_F(SessionStorageTest, RecordWithoutRefreshTokenCountsAsNone) {
  auth::SessionStorage storage(Options());
  ASSERT_TRUE(storage.SaveTokenStore(authtest::Record("")));
  EXPECT_FALSE(storage.LoadTokenStore().value().has_value());
}

TEST_F(SessionStorageTest, LegacyFileMovesIntoTheStoreAndBothLocationsAreEmptied) {
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "old-root/auth.dat", "not a session"));  // skipped, not taken
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "roaming/.tavrolin/auth.dat", LegacyBlob()));
  // The log is opened before the load so that the migration message reaches it, and closed before
  // the assertions, because a failing ASSERT returns at once and would leave it open.
  ASSERT_TRUE(launcherlog::Init(root_ / "log"));
  auth::SessionStorage storage(Options());
  auto loaded = storage.LoadTokenStore();
  launcherlog::Close();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error().Message());
  EXPECT_EQ((*loaded)->RefreshToken, "rt-legacy-5d1c9e");
  // The unusable file goes too, although nothing was taken from it.
  EXPECT_FALSE(fs::exists(root_ / "old-root/auth.dat"));
  EXPECT_FALSE(fs::exists(root_ / "roaming/.tavrolin/auth.dat"));
  EXPECT_TRUE(fs::exists(CredFile()));
  const std::string log = core::ReadFile(root_ / "log/launcherdata/logs/launcher.log").value();
  EXPECT_NE(log.find("[INFO] [session="), std::string::npos);
  EXPECT_NE(log.find("[auth-storage] migrated legacy session to protected storage"), std::string::npos);

  auto again = storage.LoadTokenStore();  // now from the store
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->RefreshToken, "rt-legacy-5d1c9e");
}

TEST_F(SessionStorageTest, UnreadableRecordFailsAndStaysWhereItIs) {
  auth::SessionStorage storage(Options());
  ASSERT_TRUE(storage.SaveTokenStore(authtest::Record("rt-1")));
  machine_id_ = "fedcba9876543210fedcba9876543210";
  auto r = storage.LoadTokenStore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decrypt credential: gcm.Open: cipher: message authentication failed");
  // A failed decryption must not delete the record, which can be opened again once the former
  // machine id is back.
  EXPECT_TRUE(fs::exists(CredFile()));

  // An empty file is an error, whereas a missing one means no session.
  ASSERT_TRUE(core::WriteFileAtomic(CredFile(), ""));
  auto empty = storage.LoadTokenStore();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "read credential: empty credential");

  // Without a machine id there is no key, so the save has to fail and leave the empty file from
  // above as it is.
  machine_id_.clear();
  auto save = storage.SaveTokenStore(authtest::Record("rt-2"));
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Message(), "MachineID: machine id is empty");
  EXPECT_EQ(core::ReadFile(CredFile()).value(), "");  // nothing written
}

// Writes that reach the Secret Service remove the file copy; a service that fails for another
// reason than being unavailable is reported, not bypassed.
class MemoryStore final : public auth::CredentialStore {
 public:
  // kDown fails with kUnavailable, the kind that lets the fallback use the file. kLocked fails
  // with kPermission, which reaches the caller of a load or save.
  enum class State { kUp, kDown, kLocked };
  core::Result<std::optional<std::string>> Read(const std::string& t) override {
    if (fail) return core::Fail("secret service lookup: protocol error");
    RETURN_IF_ERROR(Answer("lookup"));
    auto it = items.find(t);
    return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  core::Status Write(const std::string& t, std::string_view b) override {
    RETURN_IF_ERROR(Answer("store"));
    items[t] = std::string(b);
    return core::Ok();
  }
  core::Status Remove(const std::string& t) override {
    RETURN_IF_ERROR(Answer("clear"));
    items.erase(t);
    return core::Ok();
  }
  // Runs before an operation touches items, so a call refused while down or locked changes
  // nothing. The op goes into the text: "store" while locked gives "secret service store: locked".
  core::Status Answer(const char* op) const {
    if (state == State::kDown) return core::Fail(core::ErrorKind::kUnavailable, fmt::format("secret service {}: no owner", op));
    if (state == State::kLocked) return core::Fail(core::ErrorKind::kPermission, fmt::format("secret service {}: locked", op));
    return core::Ok();
  }
  std::map<std::string, std::string> items;
  bool fail = false;
  State state = State::kUp;
};

// One source of truth over the keyring and the file: the keyring while it answers, the file only
// while nothing answers, the newest record wins, and a removal made while the keyring could not
// be reached is not undone when it comes back.
class SessionTruthTest : public SessionStorageTest {
 protected:
  using State = MemoryStore::State;
  // Every call makes a new storage, so nothing remembered inside one can influence the next; what
  // persists lies in keyring_ and files_. The blobs are encrypted, so comparing their ages takes
  // the machine id and label passed to BlobTimeFrom. That call uses o.machine_id and must come
  // before o is moved from.
  auth::SessionStorage Storage() {
    auto o = Options();
    o.credentials = std::make_shared<auth::FallbackCredentialStore>(
        keyring_, files_, auth::BlobTimeFrom(o.machine_id, std::string(kLabel)));
    return auth::SessionStorage(std::move(o));
  }
  static auth::TokenStore At(const std::string& token, int seconds_ago) {
    auto r = authtest::Record(token);
    r.CreatedAt = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
    return r;
  }
  // Gives nullopt for no session and for an error alike, but an error also fails the test here.
  // With the keyring up, the load carries out pending moves and removals as well, so call it
  // before looking at the stores.
  std::optional<std::string> Loaded() {
    auto s = Storage();
    auto r = s.LoadTokenStore();
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || !r->has_value()) return std::nullopt;
    return (*r)->RefreshToken;
  }
  // Looks into items directly, past state and past the reconciling done by a load, so it shows
  // what the keyring holds at that moment.
  std::optional<std::string> InKeyring() {
    auto it = keyring_->items.find(Options().target);
    if (it == keyring_->items.end()) return std::nullopt;
    auto plain = auth::Decrypt(it->second, kMachineID, kLabel).value();
    return auth::DecodeTokenStore(plain).value().RefreshToken;
  }
  fs::path Tombstone() { return files_->TombstonePathFor(Options().target).value(); }

  std::shared_ptr<MemoryStore> keyring_ = std::make_shared<MemoryStore>();
};

TEST_F(SessionTruthTest, ARemovalWhileTheKeyringIsDownHoldsWhenItComesBack) {
  ASSERT_TRUE(Storage().SaveTokenStore(At("rt-old", 60)));
  keyring_->state = State::kDown;
  ASSERT_TRUE(Storage().DeleteTokenStore());
  EXPECT_TRUE(fs::exists(Tombstone()));
  struct stat st {};
  ASSERT_EQ(::stat(Tombstone().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Loaded(), std::nullopt);  // down: the file answers, and it has nothing

  keyring_->state = State::kUp;
  // This load carries out the postponed removal. Until then the keyring still held rt-old, so the
  // next two checks have to follow it.
  EXPECT_EQ(Loaded(), std::nullopt);
  EXPECT_EQ(InKeyring(), std::nullopt);  // the keyring's copy went with the tombstone
  EXPECT_FALSE(fs::exists(Tombstone()));

  // A sign-in after the removal is newer than its tombstone and survives it.
  ASSERT_TRUE(Storage().SaveTokenStore(At("rt-kept", 120)));
  keyring_->state = State::kDown;
  ASSERT_TRUE(Storage().DeleteTokenStore());
  // Created after the tombstone and written to the file, as the keyring is still down. On its
  // return rt-kept is older than the tombstone and goes, while rt-new is newer and moves into the
  // keyring.
  ASSERT_TRUE(Storage().SaveTokenStore(At("rt-new", 0)));
  keyring_->state = State::kUp;
  EXPECT_EQ(Loaded(), "rt-new");
  EXPECT_EQ(InKeyring(), "rt-new");
  EXPECT_FALSE(fs::exists(CredFile()));
  EXPECT_FALSE(fs::exists(Tombstone()));
}

TEST_F(SessionTruthTest, TheNewestRecordWinsWhicheverStoreHoldsIt) {
  struct Case {
    const char* name;
    int keyring_age;  // seconds; -1: none
    int file_age;
    const char* want;
  };
  // In the first case the keyring record is 300 seconds old and the file record 5, so the file's
  // wins and replaces the other; the second case is the reverse.
  const Case cases[] = {
      {"newer file record moves into the keyring", 300, 5, "rt-file"},
      {"newer keyring record removes the stale file", 5, 300, "rt-keyring"},
      {"file only", -1, 5, "rt-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both stores are emptied first; fs::remove accepts a path
    // that does not exist.
    keyring_->items.clear();
    fs::remove(CredFile());
    if (c.keyring_age >= 0) {
      ASSERT_TRUE(Storage().SaveTokenStore(At("rt-keyring", c.keyring_age)));
    }
    // Taking the keyring down steers this save into the file and leaves the keyring's record in
    // place beside it.
    keyring_->state = State::kDown;
    ASSERT_TRUE(Storage().SaveTokenStore(At("rt-file", c.file_age)));
    keyring_->state = State::kUp;
    EXPECT_EQ(Loaded(), c.want);
    EXPECT_EQ(InKeyring(), c.want);
    EXPECT_FALSE(fs::exists(CredFile()));
    EXPECT_EQ(Loaded(), c.want);
  }
}

TEST_F(SessionTruthTest, ALockedKeyringIsReportedNotBypassed) {
  ASSERT_TRUE(Storage().SaveTokenStore(At("rt-keyring", 60)));
  keyring_->state = State::kLocked;
  auto save = Storage().SaveTokenStore(At("rt-while-locked", 0));
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Message(), "persist credential: secret service store: locked");
  EXPECT_FALSE(fs::exists(CredFile()));
  // A file record left from a time without a keyring is not read past a locked keyring either.
  ASSERT_TRUE(files_->Write(Options().target, auth::Encrypt(auth::EncodeTokenStore(At("rt-file", 0)), kMachineID, kLabel).value()));
  auto load = Storage().LoadTokenStore();
  ASSERT_FALSE(load);
  // The kind has to survive the way up through the storage, so that a caller can tell a locked
  // keyring from other failures.
  EXPECT_TRUE(load.error().Is(core::ErrorKind::kPermission)) << load.error().Message();

  // Signing out while locked: the removal is recorded and carried out once it is unlocked.
  ASSERT_TRUE(Storage().DeleteTokenStore());
  EXPECT_FALSE(fs::exists(CredFile()));
  EXPECT_TRUE(fs::exists(Tombstone()));
  keyring_->state = State::kUp;
  EXPECT_EQ(Loaded(), std::nullopt);
  EXPECT_EQ(InKeyring(), std::nullopt);
}

TEST_F(SessionStorageTest, FallbackStoreUsesTheFileOnlyWhileTheServiceIsUnavailable) {
  auto memory = std::make_shared<MemoryStore>();
  // Built without a function that dates blobs, so plain strings such as "blob" will do as records.
  auth::FallbackCredentialStore store(memory, files_);
  const std::string target = Options().target;
  ASSERT_TRUE(files_->Write(target, "old-file-copy"));
  EXPECT_EQ(store.Read(target).value().value(), "old-file-copy");  // service has nothing yet
  ASSERT_TRUE(store.Write(target, "blob"));
  EXPECT_EQ(memory->items[target], "blob");
  EXPECT_FALSE(fs::exists(CredFile()));
  memory->fail = true;
  auto r = store.Read(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secret service lookup: protocol error");
}

// A keyring call that does not answer quickly is waiting for the player (an unlock prompt): the page
// is told when it starts waiting and when it is over; a quick call tells nothing.
TEST(WaitNoticeStoreTest, SlowCallsAreAnnouncedBothWays) {
  class Slow final : public auth::CredentialStore {
   public:
    std::chrono::milliseconds delay{0};
    core::Result<std::optional<std::string>> Read(const std::string&) override {
      std::this_thread::sleep_for(delay);
      return std::optional<std::string>("blob");
    }
    core::Status Write(const std::string&, std::string_view) override {
      std::this_thread::sleep_for(delay);
      core::Error dismissed(core::ErrorKind::kPermission, "secret service store: dismissed");
      dismissed.WithCode(std::string(auth::kKeyringLockedCode));
      return core::Fail(std::move(dismissed));
    }
    core::Status Remove(const std::string&) override { return core::Ok(); }
  };
  auto slow = std::make_shared<Slow>();
  std::mutex mu;
  std::vector<bool> notices;
  auth::WaitNoticeStore store(slow, [&](bool waiting) {
    std::lock_guard lock(mu);
    notices.push_back(waiting);
  }, std::chrono::milliseconds(100));

  EXPECT_EQ(store.Read("t").value().value(), "blob");
  ASSERT_TRUE(store.Remove("t"));
  // Both calls end well within the 100 ms threshold, so not even an end notice may appear.
  EXPECT_TRUE(notices.empty());

  // Four times the threshold, which leaves a slow machine room to send the start notice before the
  // call ends.
  slow->delay = std::chrono::milliseconds(400);
  EXPECT_EQ(store.Read("t").value().value(), "blob");
  EXPECT_EQ(notices, (std::vector<bool>{true, false}));
  auto refused = store.Write("t", "blob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), auth::kKeyringLockedCode) << "the store's answer goes through unchanged";
  // A failed write ends its wait like a successful read: false follows true in both cases.
  EXPECT_EQ(notices, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
