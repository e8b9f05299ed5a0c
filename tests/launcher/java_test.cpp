/*
 * Checks how a runtime archive becomes a usable Java directory, from unpacking a zip to finding
 * the executable in the result. The plain tests call the unzip and search helpers directly on
 * temporary directories. The EnsureJava tests take the whole path: WithRuntime puts an archive
 * into the content store under its SHA-256 digest and returns a manifest naming that digest, then
 * Service::EnsureJava installs it below the data root. What the store was asked for, Requests(),
 * tells a download from the reuse of something already on disk.
 */
#include <sys/stat.h>

#include "fixture.h"
#include "launcher/detail/internal.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ZipEntry;

// Uses lstat, so a link would report its own mode and not its target's. When lstat fails, the
// zeroed struct gives mode 0, which matches none of the expected modes. The mask 07777 keeps the
// set-id bits visible: 04755 left as it was would not compare equal to 0755.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UnzipTest, KeepsPermissionBitsAndLinksThatStayInside) {
  testsupport::TempDir dir;
  testsupport::WriteZip(dir / "a.zip", {{"jdk/", "", S_IFDIR | 0755},
                                        {"jdk/bin/java", "#!java", 0755},
                                        {"jdk/lib/modules", "m", 0644},
                                        {"jdk/lib/setuid", "s", 04755},
                                        {"jdk/legal/LICENSE", "../lib/modules", S_IFLNK | 0777},
                                        {"jdk/conf\\security\\java.policy", "p", 0600}});
  auto st = launcher::Unzip(dir / "a.zip", dir / "out");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ModeOf(dir / "out/jdk/bin/java"), 0755u);
  EXPECT_EQ(::access((dir / "out/jdk/bin/java").c_str(), X_OK), 0);
  EXPECT_EQ(ModeOf(dir / "out/jdk/lib/modules"), 0644u);
  EXPECT_EQ(ModeOf(dir / "out/jdk/lib/setuid"), 0755u);  // no set-id bits from an archive
  EXPECT_EQ(ModeOf(dir / "out/jdk/conf/security/java.policy"), 0600u);
  // is_symlink looks at the entry itself, while ReadFile follows it: from jdk/legal,
  // "../lib/modules" leads to jdk/lib/modules, which holds "m".
  EXPECT_TRUE(fs::is_symlink(dir / "out/jdk/legal/LICENSE"));
  EXPECT_EQ(core::ReadFile(dir / "out/jdk/legal/LICENSE").value(), "m");
}

TEST(UnzipTest, RefusesEntriesThatLeaveTheDestination) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"dot-dot", {{"ok.txt", "x"}, {"../evil.txt", "x"}}, "illegal zip path: ../evil.txt"},
      {"nested dot-dot", {{"a/b/../../../evil.txt", "x"}}, "illegal zip path: a/b/../../../evil.txt"},
      {"backslashes", {{"..\\..\\evil.txt", "x"}}, "illegal zip path: ..\\..\\evil.txt"},
      {"absolute", {{"/tmp/evil.txt", "x"}}, "illegal zip path: /tmp/evil.txt"},
      {"absolute link", {{"link", "/etc/passwd", S_IFLNK | 0777}}, "illegal zip path: link"},
      {"escaping link", {{"dir/link", "../../outside", S_IFLNK | 0777}}, "illegal zip path: dir/link"},
      // Each link stays inside on paper; followed together they end above the destination.
      {"link chain", {{"self", ".", S_IFLNK | 0777}, {"up", "self/..", S_IFLNK | 0777}}, "illegal zip path: up"},
      // Ends inside the extraction directory by naming it from outside: once merged elsewhere it
      // points out of its tree.
      {"link through the destination's name", {{"mods/x", "../../out/mods", S_IFLNK | 0777}},
       "illegal zip path: mods/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::WriteZip(dir / "a.zip", c.entries);
    // The destination lies two levels down so that an escape would land where the checks look:
    // "../evil.txt" would become box/evil.txt, and two steps up would give evil.txt in the
    // temporary directory. It must also be called "out", since the last case's link target
    // "../../out/mods" names it.
    auto st = launcher::Unzip(dir / "a.zip", dir / "box/out");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(dir / "box/evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  }
  testsupport::TempDir dir;
  ASSERT_TRUE(core::WriteFileAtomic(dir / "not.zip", "garbage"));
  EXPECT_FALSE(launcher::Unzip(dir / "not.zip", dir / "out").has_value());
}

TEST(JavaSearchTest, FindsTheExecutableInTheUsualPlaces) {
  testsupport::TempDir dir;
  EXPECT_FALSE(launcher::FindJavaExecutable(dir.path()).has_value());
  // b is written before a, so the order of creation cannot explain why a wins. Each later step
  // adds a place that ranks higher and leaves the earlier ones there: subdirectories, then
  // current, then bin directly under the root.
  ASSERT_TRUE(core::WriteFileAtomic(dir / "b/bin/java", ""));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "a/bin/java", ""));
  EXPECT_EQ(launcher::FindJavaExecutable(dir.path()), dir / "a/bin/java");  // subdirectories in name order
  ASSERT_TRUE(core::WriteFileAtomic(dir / "current/bin/java", ""));
  EXPECT_EQ(launcher::FindJavaExecutable(dir.path()), dir / "current/bin/java");
  ASSERT_TRUE(core::WriteFileAtomic(dir / "bin/java", ""));
  EXPECT_EQ(launcher::FindJavaExecutable(dir.path()), dir / "bin/java");

  // By now a, b, bin and current all exist, so there is no single subdirectory. In the second
  // directory a plain file beside jdk does not count.
  EXPECT_FALSE(launcher::SingleSubdir(dir.path()).has_value());
  testsupport::TempDir one;
  ASSERT_TRUE(core::WriteFileAtomic(one / "file", ""));
  fs::create_directory(one / "jdk");
  EXPECT_EQ(launcher::SingleSubdir(one.path()), one / "jdk");
}

class EnsureJavaTest : public testsupport::ContentTest {
 protected:
  launcher::Manifest WithRuntime(const std::vector<ZipEntry>& entries) {
    testsupport::TempDir tmp;
    testsupport::WriteZip(tmp / "rt.zip", entries);
    // Read into memory here because tmp, and the zip in it, is deleted on return.
    const std::string bytes = core::ReadFile(tmp / "rt.zip").value();
    const auto entry = AddFile("runtime.zip", bytes);
    launcher::Manifest m;
    m.server_code = "alpha";
    // The path differs from the name given to AddFile and has no effect on the install: the
    // request goes by digest, and the local archive is named after the server code, as in
    // alpha.zip.
    m.runtime = {"ignored/path.zip", int64_t(bytes.size()), entry["sha256"]};
    return m;
  }
  fs::path Runtime() const { return data_.path() / "runtime"; }
};

TEST_F(EnsureJavaTest, InstallsTheArchiveThenReusesTheInstalledRuntime) {
  launcher::Service svc(Options());
  auto m = WithRuntime({{"jdk-17.0.9/bin/java", "#!", 0755}, {"jdk-17.0.9/lib/modules", "m"}});
  std::vector<launcher::DownloadProgress> progress;
  auto java = svc.EnsureJava({}, m, [&](const launcher::DownloadProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(java.has_value()) << java.error().Message();
  EXPECT_EQ(*java, Runtime() / "alpha/bin/java");  // the single top folder is unwrapped
  EXPECT_EQ(ModeOf(*java), 0755u);
  EXPECT_FALSE(progress.empty());
  EXPECT_FALSE(fs::exists(Runtime() / "alpha.zip"));
  EXPECT_FALSE(fs::exists(Runtime() / "_extract_tmp_alpha"));
  EXPECT_EQ(Requests(), std::vector<std::string>{"/minecraft/client/alpha/files/" + m.runtime.sha256});

  // Installed: no download, even for a manifest naming another archive.
  auto other = WithRuntime({{"bin/java", "#!", 0755}});
  // The second manifest has the same server code but another digest; an installed runtime is found
  // by its server code, so the request count stays at 1. The progress callback may be empty.
  auto again = svc.EnsureJava({}, other, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Runtime() / "alpha/bin/java");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(EnsureJavaTest, TwoTopFoldersStayAndAValidLeftoverArchiveIsNotDownloadedAgain) {
  launcher::Service svc(Options());
  auto m = WithRuntime({{"a/bin/java", "#!", 0755}, {"b/bin/java", "#!", 0755}});
  // An archive left by an interrupted install.
  ASSERT_TRUE(core::WriteFileAtomic(Runtime() / "alpha.zip", files_[m.runtime.sha256]));
  auto java = svc.EnsureJava({}, m, {});
  ASSERT_TRUE(java.has_value()) << java.error().Message();
  // With a and b both at the top there is no single folder to unwrap, so both stay below alpha,
  // and the search in name order takes a.
  EXPECT_EQ(*java, Runtime() / "alpha/a/bin/java");
  EXPECT_TRUE(fs::exists(Runtime() / "alpha/b/bin/java"));
  EXPECT_TRUE(Requests().empty());
}

// A stop while the runtime archive's digest is checked is a cancellation and keeps the archive
// (downloaded and verified on the way in, or left complete by an earlier run).
TEST_F(EnsureJavaTest, CancellationDuringTheDigestCheckKeepsTheArchive) {
  launcher::Service svc(Options());
  auto m = WithRuntime({{"bin/java", "#!", 0755}});
  std::stop_source stop;
  int complete_calls = 0;  // the last block, then the flush just before the check
  auto java = svc.EnsureJava(stop.get_token(), m, [&](const launcher::DownloadProgress& p) {
    // The short-circuit keeps partial reports out of the count, so the stop comes at the second
    // report with all bytes in.
    if (p.downloaded_bytes == p.total_bytes && ++complete_calls == 2) stop.request_stop();
  });
  ASSERT_FALSE(java.has_value());
  EXPECT_TRUE(java.error().Is(core::ErrorKind::kCancelled)) << java.error().Message();
  EXPECT_EQ(core::ReadFile(Runtime() / "alpha.zip").value(), files_[m.runtime.sha256]);

  // Stopped while the leftover archive is checked: no download, nothing removed.
  requests_.clear();
  // The token is stopped before the call. If the broken-off check were taken for a digest
  // mismatch, the archive would be removed and fetched again, which the last two expectations
  // would show.
  std::stop_source stopped;
  stopped.request_stop();
  java = svc.EnsureJava(stopped.get_token(), m, {});
  ASSERT_FALSE(java.has_value());
  EXPECT_TRUE(java.error().Is(core::ErrorKind::kCancelled)) << java.error().Message();
  EXPECT_TRUE(fs::exists(Runtime() / "alpha.zip"));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(EnsureJavaTest, AnArchiveWithoutJavaLeavesNothingBehind) {
  launcher::Service svc(Options());
  auto m = WithRuntime({{"jdk/lib/modules", "m"}});
  auto java = svc.EnsureJava({}, m, {});
  ASSERT_FALSE(java.has_value());
  EXPECT_EQ(java.error().Message(), "java executable not found after runtime unzip");
  EXPECT_FALSE(fs::exists(Runtime() / "alpha"));
  EXPECT_FALSE(fs::exists(Runtime() / "_extract_tmp_alpha"));

  auto bad = WithRuntime({{"bin/java", "#!", 0755}});
  {
    std::lock_guard lock(mu_);
    // Other bytes of the same length stay filed under the old digest, so the size still agrees and
    // the SHA-256 comparison has to refuse them. The lock is held because the content store is
    // shared with the side that serves requests.
    files_[bad.runtime.sha256] = std::string(size_t(bad.runtime.size), 'x');
  }
  auto refused = svc.EnsureJava({}, bad, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "artifact SHA-256 mismatch");
  EXPECT_FALSE(fs::exists(Runtime() / "alpha"));
}

}  // namespace
