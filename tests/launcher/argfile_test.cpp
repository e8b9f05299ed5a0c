// The game's argument file: its quoting checked against a real Java launcher (Debian's OpenJDK,
// installed by scripts/deps), its place and modes, and its removal on every way out of a start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/fileio.h"
#include "launcher/launch.h"
#include "platform/platform.h"
#include "support/argfile.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

// Prints each argument, then each of the named system properties, as hex of its UTF-8 bytes.
constexpr char kPrintArgs[] = R"JAVA(
import java.nio.charset.StandardCharsets;

public class PrintArgs {
  static String hex(String s) {
    StringBuilder b = new StringBuilder();
    for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
    return b.toString();
  }
  public static void main(String[] args) {
    for (String a : args) System.out.println("A " + hex(a));
    for (String p : new String[] {"minecraft.api.session.host", "minecraft.api.services.host",
                                  "minecraft.api.profiles.host", "tavrolin.auth.mode", "tricky", "java.class.path"}) {
      String v = System.getProperty(p);
      System.out.println("P " + p + " " + (v == null ? "-" : hex(v)));
    }
  }
}
)JAVA";

std::string Which(const char* tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

int RunTool(const std::vector<std::string>& argv, const fs::path& output, std::vector<std::string> env = {}) {
  platform::SpawnOptions o;
  o.output = output;
  if (!env.empty()) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    o.env = std::move(env);
    o.inherit_env = false;
  }
  auto pid = platform::Spawn(argv, o);
  EXPECT_TRUE(pid) << pid.error().Message();
  if (!pid) return -1;
  auto status = platform::WaitChild(*pid);
  return status ? status->code : -1;
}

// Every character the launcher's writer must protect, in values the service or the manifest
// could hand it: blanks, both quotes, backslashes (one at the end), "#", line breaks, tabs, form
// feeds, an "@" at the start, non-ASCII text, and an empty value.
const std::string kToken = "tok en\"'\\#x\n\r\t\fend\\";
const std::string kTricky = "a b \"c\" 'd' \\e\\ #f\ng @h é 🙂 \\";

TEST(ArgFileTest, ARealJavaLauncherReceivesTheWholeCommand) {
  const std::string java = Which("java");
  const std::string javac = Which("javac");
  if (java.empty() || javac.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
      FAIL() << "java and javac are needed on CI (openjdk-17-jdk-headless, installed by scripts/deps)";
    }
    GTEST_SKIP() << "java or javac not found: install openjdk-17-jdk-headless (scripts/deps) to run this check";
  }
  testsupport::TempDir tmp;
  const fs::path classes = tmp / "classes dir";
  ASSERT_TRUE(core::MakeDirs(classes));
  ASSERT_TRUE(core::WriteFileAtomic(classes / "PrintArgs.java", kPrintArgs));
  ASSERT_EQ(RunTool({javac, "-d", classes.string(), (classes / "PrintArgs.java").string()}, tmp / "javac.log"), 0)
      << core::ReadFile(tmp / "javac.log").value_or("");

  // The launcher's own command for an online launch, with a game directory and values that need
  // every kind of protection; a long argument first, so that the tricky ones cross the Java
  // launcher's 4 KiB read buffer.
  launcher::Manifest m;
  m.mc_version = "1.20.1";
  m.asset_index = "5";
  m.main_class = "PrintArgs";
  m.launch.auth.mode = "tavrolin_online";
  m.launch.jvm_args = {"-Dpadding=" + std::string(4000, 'p'), "-Dtricky=" + kTricky};
  m.launch.game_args = {"--tricky", kTricky, "--empty", ""};
  launcher::ProcessLaunchContext ctx;
  ctx.environment = {{"TAVROLIN_LAUNCH_PRIVATE_KEY", "k"}, {"TAVROLIN_LAUNCH_SESSION_ID", "ls_1"},
                     {"TAVROLIN_LAUNCH_SERVER_CODE", "main"}, {"TAVROLIN_LAUNCH_USERNAME", "player"},
                     {"TAVROLIN_LAUNCH_CLIENT_IP", "127.0.0.1"}};
  ctx.access_token = kToken;
  ctx.minecraft_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  ctx.auth_mode = "tavrolin_online";
  const std::string host = "http://127.0.0.1:8000/api/v1/minecraft";
  ctx.session_host = host + "/sessionserver";
  ctx.services_host = host + "/services";
  ctx.profiles_host = host + "/profiles";
  const fs::path game_dir = tmp / "game #1 \"dir\"";
  auto args = launcher::BuildLaunchArgs(&m, game_dir, classes.string(), "player", &ctx,
                                        {.memory_mb = 64}, kDenied);
  ASSERT_TRUE(args) << args.error().Message();
  // BuildLaunchArgs trims the token; the file must carry whatever it is given, so it goes in whole.
  auto token_at = std::find(args->begin(), args->end(), "--accessToken");
  ASSERT_NE(token_at, args->end());
  *(token_at + 1) = kToken;

  const fs::path data_root = tmp / "data root";
  auto file = launcher::ArgFile::Create(data_root, *args);
  ASSERT_TRUE(file) << file.error().Message();
  const std::string text = core::ReadFile(file->path()).value();
  EXPECT_EQ(testsupport::ParseArgFile(text), *args) << "the tests' reader agrees with the writer";

  ASSERT_EQ(RunTool({java, file->Argument()}, tmp / "out.txt", {"LC_ALL=C.UTF-8"}), 0)
      << core::ReadFile(tmp / "out.txt").value_or("");
  std::vector<std::string> received;
  std::map<std::string, std::string> properties;
  std::istringstream out(core::ReadFile(tmp / "out.txt").value());
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("A ")) {
      received.push_back(core::HexDecode(line.substr(2)).value());
    } else if (line.starts_with("P ")) {
      const auto space = line.find(' ', 2);
      const std::string value = line.substr(space + 1);
      properties[line.substr(2, space - 2)] = value == "-" ? "<absent>" : core::HexDecode(value).value();
    }
  }
  const auto main_class = std::find(args->begin(), args->end(), "PrintArgs");
  ASSERT_NE(main_class, args->end());
  EXPECT_EQ(received, Args(main_class + 1, args->end())) << "the game arguments, the token among them";
  EXPECT_NE(std::find(received.begin(), received.end(), kToken), received.end());
  EXPECT_EQ(properties["minecraft.api.session.host"], ctx.session_host);
  EXPECT_EQ(properties["minecraft.api.services.host"], ctx.services_host);
  EXPECT_EQ(properties["minecraft.api.profiles.host"], ctx.profiles_host);
  EXPECT_EQ(properties["tavrolin.auth.mode"], "tavrolin_online");
  EXPECT_EQ(properties["tricky"], kTricky);
  EXPECT_EQ(properties["java.class.path"], classes.string());
}

TEST(ArgFileTest, TextQuotesEveryArgumentAndRefusesNul) {
  const auto text = launcher::ArgFileText({"plain", "", "a b", "q\"q", "b\\s", "#c", "l\nf"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"plain\"\n\"\"\n\"a b\"\n\"q\\\"q\"\n\"b\\\\s\"\n\"#c\"\n\"l\\nf\"\n");
  auto nul = launcher::ArgFileText({std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "a game argument holds a NUL character");
}

// The file is the user's alone, and it does not outlive the start that wrote it: removed once read,
// when the game ends first, after the limit, when the start fails, and at the next start when the
// launcher died in between.
TEST(ArgFileTest, PrivateAndRemovedOnEveryWayOut) {
  testsupport::TempDir data;
  const fs::path dir = launcher::ArgFileDir(data.path());
  EXPECT_EQ(dir, data.path() / "launcherdata/game-args");
  struct stat st {};
  {
    auto file = launcher::ArgFile::Create(data.path(), {"--accessToken", "secret"});
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file->path().parent_path(), dir);
    EXPECT_EQ(file->Argument(), "@" + file->path().string());
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "a start that failed before the game ran";

  struct Case {
    const char* name;
    std::vector<std::string> reader;  // the "game"
    std::chrono::milliseconds limit;
    std::chrono::milliseconds at_most;  // how long the removal may take
  };
  const Case cases[] = {
      {"read by the game", {"/bin/sh", "-c", "cat \"$0\" >/dev/null; sleep 5"}, 10s, 3s},
      {"the game ended first", {"/bin/sh", "-c", "exit 3"}, 10s, 3s},
      {"never read", {"/bin/sh", "-c", "sleep 5"}, 300ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = launcher::ArgFile::Create(data.path(), {"--accessToken", "secret"});
    ASSERT_TRUE(file);
    auto argv = c.reader;
    argv.push_back(file->path().string());
    auto pid = platform::Spawn(argv);
    ASSERT_TRUE(pid);
    const auto start = std::chrono::steady_clock::now();
    file->RemoveOnceRead(*pid, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
    EXPECT_TRUE(fs::is_empty(dir));
    ::kill(*pid, SIGKILL);
    (void)platform::WaitChild(*pid);
  }

  // A launcher that ended between writing and removing: the leftover goes at the next start.
  ASSERT_TRUE(core::WriteFileAtomic(dir / "args-1234.txt", "\"secret\"\n", {.mode = 0600}));
  EXPECT_EQ(launcher::RemoveLeftoverArgFiles(data.path()), 1);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ArgFileTest, ADirectoryThatIsNotPrivateIsNotUsed) {
  testsupport::TempDir data;
  testsupport::TempDir elsewhere;
  ASSERT_TRUE(core::MakeDirs(data.path() / "launcherdata"));
  fs::create_directory_symlink(elsewhere.path(), launcher::ArgFileDir(data.path()));
  auto file = launcher::ArgFile::Create(data.path(), {"secret"});
  ASSERT_FALSE(file);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A directory left with wider modes is narrowed before use.
  fs::remove(launcher::ArgFileDir(data.path()));
  ASSERT_EQ(::mkdir(launcher::ArgFileDir(data.path()).c_str(), 0755), 0);
  ASSERT_TRUE(launcher::ArgFile::Create(data.path(), {"x"}));
  struct stat st {};
  ASSERT_EQ(::stat(launcher::ArgFileDir(data.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
