#include "core/beneath.h"

#include <gtest/gtest.h>

#include "core/fileio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(CheckBeneath, RefusesLinksAboveThePathAndPathsOutsideTheRoot) {
  testsupport::TempDir dir;
  const fs::path root = dir / "root";
  ASSERT_TRUE(core::WriteFileAtomic(dir / "outside/file", "x"));
  fs::create_directories(root / "real/deeper");
  fs::create_directory_symlink(dir / "outside", root / "linked");
  fs::create_directory_symlink(root / "real", root / "inner-link");  // stays inside, still a link
  fs::create_symlink(dir / "nowhere", root / "dangling");
  ASSERT_TRUE(core::WriteFileAtomic(root / "plain", "x"));
  struct Case {
    const char* rel;
    bool ok;
  };
  const Case cases[] = {
      {"top", true},                       // directly in the root
      {"real/deeper/file", true},          // real directories
      {"missing/dirs/file", true},         // will be created as real directories
      {"linked", true},                    // the link itself may be replaced or removed
      {"linked/file", false},              // through a link to elsewhere
      {"linked/new/dirs/file", false},
      {"inner-link/file", false},          // any link: what it points at can change later
      {"dangling/file", false},
      {"real/../linked/file", false},
      {"../outside/file", false},          // not below the root at all
      {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = core::CheckBeneath(root, root / c.rel);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_TRUE(st.error().Is(core::ErrorKind::kPermission)) << st.error().Message();
    }
  }
}

TEST(LinkTargetStaysInside, EveryStepStaysInTheTree) {
  struct Case {
    const char* dir;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {"", "file", true},
      {"a/b", "../c", true},
      {"a/b", "../../c", true},
      {"a/b", "../../../c", false},
      {"a", "../../a/c", false},   // climbs above the tree, even if the name leads back in
      {"a", "x/../../b", true},
      {"a", "/etc/passwd", false},
      {"", "", false},
      {"", "..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::LinkTargetStaysInside(c.dir, c.target), c.inside) << c.dir << " -> " << c.target;
  }
}

}  // namespace
