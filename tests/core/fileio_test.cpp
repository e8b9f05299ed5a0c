#include "core/fileio.h"
#include "core/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

size_t CountEntries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFileAtomic, ReplacesContentCreatesParentsAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const fs::path target = dir / "a/b/settings.json";
  ASSERT_TRUE(core::WriteFileAtomic(target, "old", {.temp_pattern = "settings-*.tmp", .mode = 0600}));
  ASSERT_TRUE(core::WriteFileAtomic(target, "new", {.temp_pattern = "settings-*.tmp", .mode = 0600}));
  EXPECT_EQ(core::ReadFile(target).value(), "new");
  EXPECT_EQ(CountEntries(target.parent_path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndRemovesTheTemporary) {
  testsupport::TempDir dir;
  const fs::path target = dir / "t";
  ASSERT_TRUE(core::WriteFileAtomic(target, "keep"));
  // A directory in the way of the rename makes the final step fail.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inner");
  auto st = core::WriteFileAtomic(blocked, "x", {.temp_pattern = "blk-*"});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("replace"), std::string::npos) << st.error().Message();
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("blk-", 0), std::string::npos) << e.path();
  }
  EXPECT_EQ(core::ReadFile(target).value(), "keep");
}

TEST(CreateTempFile, FollowsThePattern) {
  testsupport::TempDir dir;
  auto t = core::CreateTempFile(dir.path(), "launcher-*.tmp");
  ASSERT_TRUE(t.has_value());
  ::close(t->fd);
  const std::string name = t->path.filename().string();
  EXPECT_TRUE(name.starts_with("launcher-") && name.ends_with(".tmp")) << name;
}

TEST(Json, IndentsWithTwoSpacesKeepsOrderAndRejectsUnknownKeys) {
  core::Json j;
  j["zeta"] = 1;
  j["alpha"] = "Привет";
  EXPECT_EQ(core::DumpIndented(j), "{\n  \"zeta\": 1,\n  \"alpha\": \"Привет\"\n}");
  EXPECT_TRUE(core::RejectUnknownKeys(j, {"zeta", "alpha"}));
  auto st = core::RejectUnknownKeys(j, {"zeta"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unknown field \"alpha\"");
  EXPECT_FALSE(core::ParseJson("{bad").has_value());
}

}  // namespace
