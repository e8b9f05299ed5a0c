#include "pathidentity/pathidentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_cwd.h"
#include "support/temp_dir.h"

namespace {

TEST(Absolute, CleansRelativeAndDottedPaths) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  EXPECT_EQ(pathidentity::Absolute("a/./b/../c//").value(), dir.path() / "a/c");
  EXPECT_EQ(pathidentity::Absolute("/x/y/..").value(), "/x");
  EXPECT_EQ(pathidentity::Absolute("/").value(), "/");
}

TEST(Same, ByInodeForLinksAndByCleanPathOtherwise) {
  testsupport::TempDir dir;
  std::ofstream(dir / "Tavrolin") << "x";
  ASSERT_EQ(::link((dir / "Tavrolin").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "Tavrolin").c_str(), (dir / "soft").c_str()), 0);
  EXPECT_TRUE(pathidentity::Same(dir / "Tavrolin", dir / "hard"));
  EXPECT_TRUE(pathidentity::Same(dir / "soft", dir / "Tavrolin"));
  EXPECT_TRUE(pathidentity::Same(dir / "missing", dir / "x/../missing"));
  EXPECT_FALSE(pathidentity::Same(dir / "missing", dir / "Missing"));  // case-sensitive
  EXPECT_FALSE(pathidentity::Same(dir / "Tavrolin", ""));
}

TEST(StripExtendedLengthPrefix, WindowsForms) {
  EXPECT_EQ(pathidentity::StripExtendedLengthPrefix("\\\\?\\c:\\games\\tavrolin.exe"), "c:\\games\\tavrolin.exe");
  EXPECT_EQ(pathidentity::StripExtendedLengthPrefix("\\\\?\\unc\\srv\\share\\x"), "\\\\srv\\share\\x");
  EXPECT_EQ(pathidentity::StripExtendedLengthPrefix("\\??\\C:\\x"), "C:\\x");
  EXPECT_EQ(pathidentity::StripExtendedLengthPrefix("C:\\x"), "C:\\x");
}

}  // namespace
