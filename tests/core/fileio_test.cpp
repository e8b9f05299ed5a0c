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

namespace {

TEST(JsonMembers, AbsentAndNullKeepDefaultsWrongTypesNameTheField) {
  const core::Json doc = core::ParseJson(R"({"s":"x","n":null,"i":-3,"big":18446744073709551615,"b":true,
                                            "list":["a",null],"bad":[1]})").value();
  std::string s = "default";
  int64_t i = 7;
  uint64_t u = 9;
  bool b = false;
  std::vector<std::string> list;
  EXPECT_TRUE(core::ReadString(doc, "missing", s) && core::ReadString(doc, "n", s));
  EXPECT_EQ(s, "default");
  EXPECT_TRUE(core::ReadString(doc, "s", s) && core::ReadInt64(doc, "i", i) && core::ReadBool(doc, "b", b) &&
              core::ReadUint64(doc, "big", u) && core::ReadStrings(doc, "list", list));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(b);
  EXPECT_EQ(u, 18446744073709551615u);
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));

  struct Case {
    core::Status status;
    std::string message;
  } cases[] = {
      {core::ReadInt64(doc, "big", i), R"(json: cannot unmarshal number into field "big" of type int64)"},
      {core::ReadUint64(doc, "i", u), R"(json: cannot unmarshal number into field "i" of type uint64)"},
      {core::ReadString(doc, "b", s), R"(json: cannot unmarshal bool into field "b" of type string)"},
      {core::ReadBool(doc, "s", b), R"(json: cannot unmarshal string into field "s" of type bool)"},
      {core::ReadStrings(doc, "bad", list), R"(json: cannot unmarshal number into field "bad" of type string)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.message;
    EXPECT_EQ(c.status.error().Message(), c.message);
  }
  EXPECT_EQ(i, -3);  // a failed read leaves the value alone
}

}  // namespace

TEST(ReadFile, OnlyRegularFilesWithinTheLimitAndNeverBlocksOnAFifo) {
  testsupport::TempDir dir;
  const auto small = dir.path() / "small.json";
  const auto big = dir.path() / "big.json";
  const auto fifo = dir.path() / "pipe.log";
  ASSERT_TRUE(core::WriteFileAtomic(small, "{}"));
  ASSERT_TRUE(core::WriteFileAtomic(big, std::string(2000, 'x')));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::filesystem::path path;
    const core::Sentinel* want;  // nullptr: read
  };
  const Case cases[] = {
      {"small file", small, nullptr},
      {"file above the limit", big, &core::kFileTooLarge},
      {"FIFO without a writer", fifo, &core::kNotRegularFile},
      {"character device", "/dev/zero", &core::kNotRegularFile},
      {"directory", dir.path(), &core::kNotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::ReadFile(c.path, {.max_bytes = 1000});
    if (c.want == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "{}");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    }
  }
  auto missing = core::ReadFile(dir.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));
}
