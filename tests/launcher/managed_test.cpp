#include <sys/stat.h>

#include "fixture.h"
#include "launcher/detail/internal.h"

namespace {

namespace fs = std::filesystem;

TEST(SafeRelPathTest, CleansOrRefuses) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"mods", "mods"},
      {"\\mods\\", "mods"},
      {"/mods", "mods"},
      {"  ///mods//sub/./x.jar  ", "mods/sub/x.jar"},
      {"mods/../config", "config"},
      {"..", std::nullopt},
      {"../mods", std::nullopt},
      {"mods/../../x", std::nullopt},
      {"C:\\mods", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"  / ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::SafeRelPath(c.in), c.want) << c.in;
  }
}

class ManagedTest : public testsupport::ContentTest {
 protected:
  fs::path Root() const { return data_.path() / "alpha"; }
  void Put(const std::string& rel) { ASSERT_TRUE(core::WriteFileAtomic(Root() / rel, rel)); }
  launcher::Manifest ManifestWith(std::vector<std::string> dirs, std::vector<std::string> files) {
    launcher::Manifest m;
    m.id = "r7";
    m.sequence = 7;
    m.signed_digest = core::Sha256Hex("signed");
    m.managed_dirs = std::move(dirs);
    for (auto& f : files) m.files.push_back({f, 1, core::Sha256Hex(f)});
    return m;
  }
};

TEST_F(ManagedTest, CleanupDeletesUnmanagedFilesAndTheDirectoriesTheyLeaveEmpty) {
  Put("mods/keep.jar");
  Put("mods/Keep.JAR");            // differs only in case: unmanaged
  Put("mods/extra/deep/x.jar");    // its directories end up empty
  Put("config/only/stray.cfg");    // a managed directory with nothing managed in it
  Put("saves/world.dat");          // not managed at all
  ::symlink("/etc/passwd", (Root() / "mods/link").c_str());  // removed as a link, target untouched
  testsupport::TempDir players;                               // a linked directory is never walked into
  ASSERT_TRUE(core::WriteFileAtomic(players / "own.jar", "mine"));
  fs::create_directory_symlink(players.path(), Root() / "mods/dirlink");
  launcher::Service svc(Options());
  auto m = ManifestWith({"\\mods\\", "/config", "absent", "..", "C:\\x"}, {"mods/keep.jar", "../outside"});

  // Listing refuses the manifest's bad paths; cleaning skips them.
  auto strict = svc.CollectManagedExtras("alpha", m);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "invalid manifest file path: ../outside");
  auto listed = svc.CollectManagedExtras("alpha", ManifestWith({"mods", "config", "absent"}, {"mods/keep.jar"}));
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"config/only/stray.cfg", "mods/Keep.JAR", "mods/dirlink",
                                               "mods/extra/deep/x.jar", "mods/link"}));
  auto bad_dir = svc.CollectManagedExtras("alpha", ManifestWith({".."}, {}));
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().Message(), "invalid managed directory: ..");

  ASSERT_TRUE(svc.CleanManagedDirs("alpha", m).has_value());
  EXPECT_TRUE(fs::exists(Root() / "mods/keep.jar"));
  EXPECT_FALSE(fs::exists(Root() / "mods/Keep.JAR"));
  EXPECT_FALSE(fs::exists(Root() / "mods/extra"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "mods/link")));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "mods/dirlink")));
  EXPECT_EQ(core::ReadFile(players / "own.jar").value(), "mine");
  EXPECT_FALSE(fs::exists(Root() / "config"));
  EXPECT_TRUE(fs::exists(Root() / "saves/world.dat"));
  const auto done = LogLines("managed directory cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  // mods/extra/deep, mods/extra, config/only, config
  EXPECT_NE(done[0].find("deleted_directories=4 deleted_files=5 "), std::string::npos) << done[0];
  EXPECT_NE(done[0].find("scanned_files=6 "), std::string::npos) << done[0];
  EXPECT_EQ(LogLines("invalid managed directory skipped server=alpha path=..").size(), 1u);
  EXPECT_EQ(LogLines("invalid managed directory skipped server=alpha path=C:\\x").size(), 1u);
  EXPECT_TRUE(LogLines("path=absent").empty());
  EXPECT_NE(LogLines("managed directory cleanup started")[0].find("allowed_files=1 "), std::string::npos);

  // Without managed directories nothing is listed or deleted.
  auto none = svc.CollectManagedExtras("alpha", ManifestWith({}, {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(svc.CleanManagedDirs("alpha", ManifestWith({}, {})).has_value());
  EXPECT_TRUE(fs::exists(Root() / "saves/world.dat"));
}

TEST_F(ManagedTest, AManagedDirectoryThatIsALinkIsRemovedWithoutTouchingItsTarget) {
  testsupport::TempDir elsewhere;
  ASSERT_TRUE(core::WriteFileAtomic(elsewhere / "players-own.jar", "keep"));
  fs::create_directories(Root());
  fs::create_directory_symlink(elsewhere.path(), Root() / "mods");
  launcher::Service svc(Options());
  auto m = ManifestWith({"mods"}, {"mods/keep.jar"});
  EXPECT_EQ(svc.CollectManagedExtras("alpha", m).value(), std::vector<std::string>{"mods"});
  ASSERT_TRUE(svc.CleanManagedDirs("alpha", m).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "mods")));
  EXPECT_EQ(core::ReadFile(elsewhere / "players-own.jar").value(), "keep");
}

// A link above a managed directory leads to the player's own folder: the clean-up leaves it
// alone, listing refuses it, and sync writes nothing through it.
TEST_F(ManagedTest, ALinkAboveAManagedDirectoryIsNeverFollowed) {
  testsupport::TempDir players;
  ASSERT_TRUE(core::WriteFileAtomic(players / "mods/own.jar", "mine"));
  fs::create_directories(Root());
  fs::create_directory_symlink(players.path(), Root() / "shared");
  const std::string content = "client file";
  const auto entry = AddFile("shared/mods/client.jar", content);
  launcher::Service svc(Options());
  auto m = ManifestWith({"shared/mods"}, {});
  m.files = {{"shared/mods/client.jar", int64_t(content.size()), entry["sha256"]}};

  ASSERT_TRUE(svc.CleanManagedDirs("alpha", m).has_value());
  EXPECT_EQ(core::ReadFile(players / "mods/own.jar").value(), "mine");
  EXPECT_EQ(LogLines("managed directory skipped server=alpha path=shared/mods").size(), 1u);

  auto listed = svc.CollectManagedExtras("alpha", m);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(core::ErrorKind::kPermission)) << listed.error().Message();

  const std::vector<launcher::PendingFile> pending{{"shared/mods/client.jar", int64_t(content.size()), entry["sha256"]}};
  auto synced = svc.SyncFiles({}, "alpha", pending, int64_t(content.size()));
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().Is(core::ErrorKind::kPermission)) << synced.error().Message();
  EXPECT_FALSE(fs::exists(players / "mods/client.jar"));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(players.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);  // mods and own.jar: no temporary file either
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ManagedTest, RemoveEmptyDirsCountsEveryDeletedLevel) {
  fs::create_directories(Root() / "a/b/c");
  fs::create_directories(Root() / "a/d");
  Put("a/e/file");
  EXPECT_EQ(launcher::detail::RemoveEmptyDirsCount(Root() / "a"), 3);  // c, b, d
  EXPECT_TRUE(fs::exists(Root() / "a/e/file"));
  EXPECT_EQ(launcher::detail::RemoveEmptyDirsCount(Root() / "missing"), 0);
}

TEST_F(ManagedTest, MarkerMatchesItsManifestAndMarkInstalledAdvancesTrust) {
  launcher::Service svc(Options());
  auto m = ManifestWith({}, {});
  EXPECT_FALSE(svc.HasInstallMarker("alpha", m));
  m.bootstrap = launcher::Bootstrap{"bootstrap/base.zip", 10, core::Sha256Hex("b")};
  ASSERT_TRUE(svc.MarkInstalled("alpha", m).has_value());
  EXPECT_TRUE(svc.HasInstallMarker("alpha", m));
  const std::string text = core::ReadFile(Root() / ".install.json").value();
  EXPECT_TRUE(text.starts_with("{\n  \"releaseId\": \"r7\",\n  \"sequence\": 7,\n  \"manifestSha256\": \"" +
                               m.signed_digest + "\",\n  \"installedAt\": \""))
      << text;
  EXPECT_TRUE(text.ends_with("\",\n  \"bootstrap\": \"bootstrap/base.zip\"\n}\n")) << text;
  struct stat st {};
  ASSERT_EQ(::stat((Root() / ".install.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(data_.path() / "launcherdata/misc/client_manifest_alpha.json"));

  // Every launch marks its release installed again: both records stay as they are (and keep the time
  // they were written) instead of being replaced.
  const auto inode = [](const fs::path& p) {
    struct stat s {};
    return ::stat(p.c_str(), &s) == 0 ? s.st_ino : ino_t{0};
  };
  const fs::path trust = data_.path() / "launcherdata/misc/client_manifest_alpha.json";
  const ino_t marker_inode = inode(Root() / ".install.json"), trust_inode = inode(trust);
  ASSERT_TRUE(svc.MarkInstalled("alpha", m).has_value());
  EXPECT_EQ(inode(Root() / ".install.json"), marker_inode);
  EXPECT_EQ(inode(trust), trust_inode);

  // The digest compares without regard to case; release id and sequence must be equal.
  std::string upper = m.signed_digest;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(core::WriteFileAtomic(Root() / ".install.json",
                                    R"({"releaseId":"r7","sequence":7,"manifestSha256":")" + upper + R"("})"));
  EXPECT_TRUE(svc.HasInstallMarker("alpha", m));
  auto other = m;
  other.sequence = 8;
  EXPECT_FALSE(svc.HasInstallMarker("alpha", other));
  ASSERT_TRUE(core::WriteFileAtomic(Root() / ".install.json", "{broken"));
  EXPECT_FALSE(svc.HasInstallMarker("alpha", m));
  EXPECT_EQ(LogLines("decode install marker failed server=alpha").size(), 1u);

  // An older manifest: the marker is written, then the trust commit refuses.
  auto older = m;
  older.sequence = 6;
  auto st6 = svc.MarkInstalled("alpha", older);
  ASSERT_FALSE(st6.has_value());
  EXPECT_EQ(st6.error().Message(), "manifest downgrade refused: candidate sequence 6 is below trusted sequence 7");
  EXPECT_TRUE(svc.HasInstallMarker("alpha", older));
  EXPECT_FALSE(svc.HasInstallMarker("alpha", launcher::Manifest{}));
}

}  // namespace
