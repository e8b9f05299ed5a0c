/*
 * Checks where the launcher's executable belongs under a data root, and whether a given path is
 * that executable. Files are compared by identity when they exist, so a link or a detour counts as
 * the same file while an identical copy does not.
 */
#include "install/canonical.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(CanonicalTest, PathAndIdentity) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "data" / ".tavrolin";
  // Nothing exists on disk yet, so "./x/.." and the final slash have to be resolved from the text
  // alone.
  EXPECT_EQ(install::targetExecutablePath(dir.path() / "data/./x/../.tavrolin/").value(), root / "Tavrolin");
  EXPECT_FALSE(install::targetExecutablePath("").has_value());

  fs::create_directories(root);
  std::ofstream(root / "Tavrolin") << "exe";
  std::ofstream(dir.path() / "Tavrolin") << "exe";  // an identical copy elsewhere is not canonical
  fs::create_symlink(root / "Tavrolin", dir.path() / "link");

  struct Case {
    fs::path exe;
    bool canonical;
  } cases[] = {
      {root / "Tavrolin", true},
      {root / "sub" / ".." / "Tavrolin", true},
      {dir.path() / "link", true},  // the same file through a link
      {dir.path() / "Tavrolin", false},
      {root / "tavrolin", false},  // names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(install::IsCanonical(root, c.exe).value(), c.canonical) << c.exe;
  // Not yet installed: only the exact path would be canonical.
  EXPECT_TRUE(install::IsCanonical(dir.path() / "fresh", dir.path() / "fresh/Tavrolin").value());
  // The same name in the parent directory does not count.
  EXPECT_FALSE(install::IsCanonical(dir.path() / "fresh", dir.path() / "Tavrolin").value());
}

TEST(CanonicalTest, CurrentExecutableIsThisTestProgram) {
  auto exe = install::currentExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));
  // Holds only while the test binary is built under this name.
  EXPECT_EQ(exe->filename(), "install_test");
}

}  // namespace
