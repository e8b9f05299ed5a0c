// The game's command line, the launch-context checks and the options file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fileio.h"
#include "launcher/launch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using launcher::LaunchOptions;
using launcher::Manifest;
using launcher::ProcessLaunchContext;
using Args = std::vector<std::string>;

// A match covers subdomains and ignores letter case: the "vendor subdomain" case below is refused
// for api.MinecraftServices.com because of the second entry.
constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

// The heap flags and sign-in arguments are there for the builder to deal with: -Xms1G and -XMX3G
// have to give way to the launch options, while --accessToken 0 and --userType legacy stay in mode
// none. A change to these lists also changes the exact layout that LayoutWithoutSession expects.
Manifest BaseManifest(std::string mode) {
  Manifest m;
  m.mc_version = "1.20.1";
  m.asset_index = "5";
  m.main_class = "cpw.mods.bootstraplauncher.BootstrapLauncher";
  m.launch.auth.mode = std::move(mode);
  m.launch.jvm_args = {"-Xms1G", "-XMX3G", "-Dfoo=bar"};
  m.launch.game_args = {"--launchTarget", "forge_client", "--accessToken", "0", "--userType", "legacy"};
  return m;
}

// The result passes the checks as it stands, so a test can spoil one field and know what caused
// the error. The online test relies on the blanks around the token and the slash ending
// session_host, and expects both to be gone from the arguments.
ProcessLaunchContext OnlineContext(std::string host = "https://auth.example.net/api/v1/minecraft") {
  ProcessLaunchContext c;
  c.environment = {{"TAVROLIN_LAUNCH_PRIVATE_KEY", "k"}, {"TAVROLIN_LAUNCH_SESSION_ID", "ls_1"},
                   {"TAVROLIN_LAUNCH_SERVER_CODE", "main"}, {"TAVROLIN_LAUNCH_USERNAME", "player"},
                   {"TAVROLIN_LAUNCH_CLIENT_IP", "127.0.0.1"}};
  c.access_token = " dnl_token ";
  c.minecraft_uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  c.auth_mode = "tavrolin_online";
  c.auth_host = host + "/authserver";
  c.session_host = host + "/sessionserver/";
  c.services_host = host + "/services";
  c.profiles_host = host + "/profiles";
  return c;
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. After a failed
// build the caller goes on with an empty list, so a test that steps into the result by position
// has to check its size first.
Args Build(const Manifest& m, const ProcessLaunchContext* ctx, LaunchOptions o = {}) {
  auto r = launcher::BuildLaunchArgs(&m, "/games/main", "/games/main/a.jar", "player", ctx, o, kDenied);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(Args{});
}

bool Has(const Args& a, std::string_view v) { return std::find(a.begin(), a.end(), v) != a.end(); }

TEST(LaunchArgs, MemoryBounds) {
  // The starting heap is 1024 MB but no more than the maximum, so 512 gives 512 for both. Zero and
  // negative sizes fall back to a maximum of 2048. The first row names std::tuple because the loop
  // takes its element type from there.
  for (auto [memory, xms, xmx] : {std::tuple{4096, "-Xms1024M", "-Xmx4096M"}, {512, "-Xms512M", "-Xmx512M"},
                                   {0, "-Xms1024M", "-Xmx2048M"}, {-5, "-Xms1024M", "-Xmx2048M"}}) {
    const Args a = Build(BaseManifest("none"), nullptr, {.memory_mb = memory});
    EXPECT_TRUE(Has(a, xms) && Has(a, xmx)) << memory;
    EXPECT_FALSE(Has(a, "-Xms1G") || Has(a, "-XMX3G")) << "manifest heap arguments are removed, any case";
    EXPECT_TRUE(Has(a, "-Dfoo=bar"));
  }
}

TEST(LaunchArgs, LayoutWithoutSession) {
  const Args a = Build(BaseManifest("none"), nullptr, {.memory_mb = 2048});
  // Order matters to Java: whatever follows the main class goes to the game, so the heap, library
  // path and -cp have to come before it. With mode none the manifest's sign-in arguments are kept
  // and no -Dtavrolin.auth.mode property appears.
  const Args expected = {"-Dfoo=bar", "-Xms1024M", "-Xmx2048M", "-Djava.library.path=/games/main/natives", "-cp",
                         "/games/main/a.jar", "cpw.mods.bootstraplauncher.BootstrapLauncher", "--username", "player",
                         "--version", "1.20.1", "--gameDir", "/games/main", "--assetsDir", "/games/main/assets",
                         "--assetIndex", "5", "--launchTarget", "forge_client", "--accessToken", "0", "--userType",
                         "legacy"};
  EXPECT_EQ(a, expected);
  const Args offline = Build(BaseManifest("offline_test"), nullptr);
  EXPECT_TRUE(Has(offline, "-Dtavrolin.auth.mode=offline_test"));
}

TEST(LaunchArgs, OnlineModeUsesTheSessionAndDropsManifestAuthentication) {
  Manifest m = BaseManifest("tavrolin_online");
  m.launch.jvm_args.push_back("-Dminecraft.api.session.host=https://sessionserver.mojang.com");
  m.launch.jvm_args.push_back("-DMinecraft.Api.Env=prod");
  m.launch.game_args.insert(m.launch.game_args.end(), {"--uuid", "evil", "--xuid=1", "--clientId", "c"});
  const ProcessLaunchContext ctx = OnlineContext();
  const Args a = Build(m, &ctx);
  EXPECT_FALSE(Has(a, "-Dminecraft.api.session.host=https://sessionserver.mojang.com"));
  EXPECT_FALSE(Has(a, "-DMinecraft.Api.Env=prod"));
  EXPECT_TRUE(Has(a, "-Dminecraft.api.session.host=https://auth.example.net/api/v1/minecraft/sessionserver"));
  EXPECT_TRUE(Has(a, "-Dminecraft.api.env=custom"));
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](auto& s) { return s.starts_with("-Dtavrolin.auth.mode="); }), 1);
  // Looks for the values, because dropping --uuid or --clientId alone would leave evil or c behind
  // as a stray argument.
  EXPECT_FALSE(Has(a, "legacy") || Has(a, "evil") || Has(a, "--xuid=1") || Has(a, "c"));
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(Args(a.end() - 4, a.end()),
            (Args{"--accessToken", "dnl_token", "--uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}));
}

TEST(LaunchArgs, HostileManifestValuesStaySingleArguments) {
  Manifest m = BaseManifest("none");
  // The blanks, the semicolon and the $() must come through unchanged inside one element. Has
  // compares whole arguments, so a value that was split or quoted on the way would not be found.
  m.main_class = "net.Main; rm -rf ~ #";
  m.launch.jvm_args = {"-Dx=$(touch /tmp/pwned)"};
  const Args a = Build(m, nullptr);
  EXPECT_TRUE(Has(a, "net.Main; rm -rf ~ #"));
  EXPECT_TRUE(Has(a, "-Dx=$(touch /tmp/pwned)"));
}

TEST(LaunchArgs, ManagedGameArgumentsAndAutoConnect) {
  struct Case {
    const char* name;
    std::string address;
    int64_t port;
    Args game_args;
    bool auto_connect;
    std::string endpoint;  // "" = no --quickPlayMultiplayer
  };
  // With an empty address the game arguments decide, and there --quickPlayMultiplayer beats
  // --server and --port. Port 0 leaves the port in the address in force, 25570 replaces the 25599
  // written there, and 70000 is above 65535 and is dropped. IPv6 gets brackets, as ::1:25565 would
  // not show where the port begins.
  const Case cases[] = {
      {"host and port", "play.example.net", 25570, {}, true, "play.example.net:25570"},
      {"ipv6", "::1", 25565, {}, true, "[::1]:25565"},
      {"address carries its port", "play.example.net:25599", 0, {}, true, "play.example.net:25599"},
      {"manifest port wins", "play.example.net:25599", 25570, {}, true, "play.example.net:25570"},
      {"invalid port ignored", "play.example.net", 70000, {}, true, "play.example.net"},
      {"from --server/--port", "", 0, {"--server", " mc.example.net ", "--port", "25566"}, true, "mc.example.net:25566"},
      {"quick play wins", "", 0, {"--server", "a", "--quickPlayMultiplayer", "b.example:1", "--port", "3"}, true, "b.example:1"},
      {"--server= form", "", 0, {"--server=c.example", "--port=7"}, true, "c.example:7"},
      {"off", "play.example.net", 25570, {"--server", "a"}, false, ""},
      {"nothing to connect to", "", 0, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = BaseManifest("none");
    m.launch.server_address = c.address;
    m.launch.server_port = c.port;
    m.launch.game_args = c.game_args;
    const Args a = Build(m, nullptr, {.auto_connect = c.auto_connect});
    for (std::string_view managed : {"--server", "--port", "--server=c.example", "--port=7"}) {
      EXPECT_FALSE(Has(a, managed)) << managed;
    }
    const auto it = std::find(a.begin(), a.end(), "--quickPlayMultiplayer");
    if (c.endpoint.empty()) {
      EXPECT_EQ(it, a.end());
    } else {
      ASSERT_NE(it, a.end());
      ASSERT_NE(it + 1, a.end());
      EXPECT_EQ(*(it + 1), c.endpoint);
      EXPECT_EQ(std::count(a.begin(), a.end(), "--quickPlayMultiplayer"), 1);
    }
  }
  // Here --server comes last and has no value, so the filter must not step past the end looking
  // for one. --fullscreen is removed as well.
  EXPECT_EQ(launcher::FilterManagedGameArgs({"--a", "--fullscreen", "--server"}), (Args{"--a"}));
}

TEST(LaunchArgs, AuthenticationChecks) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(ProcessLaunchContext&)> edit;  // null: no context
    std::string error;
  };
  // A null edit means no context, so a case that wants the context unchanged needs a function that
  // does nothing.
  const auto keep = [](ProcessLaunchContext&) {};
  const Case cases[] = {
      {"none without context", "none", nullptr, ""},
      {"online with context", "tavrolin_online", keep, ""},
      {"loopback http", "tavrolin_online", [](auto& c) { c = OnlineContext("http://127.0.0.1:8000/api/v1/minecraft"); }, ""},
      {"empty mode", " ", nullptr, "manifest launch.auth.mode is empty"},
      {"unknown mode", "custom", nullptr, "unsupported manifest launch.auth.mode: \"custom\""},
      {"none with context", "none", keep, "manifest authentication mode none does not accept a launch-session context"},
      {"online without context", "tavrolin_online", nullptr,
       "manifest requires tavrolin_online authentication, but launch context is empty"},
      {"context mode", "tavrolin_online", [](auto& c) { c.auth_mode = "none"; },
       "manifest requires tavrolin_online authentication, but launch context mode is \"none\""},
      {"no token", "tavrolin_online", [](auto& c) { c.access_token = " "; }, "Tavrolin Minecraft access token is empty"},
      {"zero uuid", "tavrolin_online", [](auto& c) { c.minecraft_uuid = "00000000-0000-0000-0000-000000000000"; },
       "Tavrolin Minecraft UUID is invalid"},
      {"missing env", "tavrolin_online", [](auto& c) { c.environment.erase("TAVROLIN_LAUNCH_CLIENT_IP"); },
       "Minecraft authentication environment is missing TAVROLIN_LAUNCH_CLIENT_IP"},
      {"blank env value", "tavrolin_online", [](auto& c) { c.environment["TAVROLIN_LAUNCH_SESSION_ID"] = " "; },
       "Minecraft authentication environment value \"TAVROLIN_LAUNCH_SESSION_ID\" is empty"},
      {"env key with =", "tavrolin_online", [](auto& c) { c.environment["A=B"] = "x"; },
       "Minecraft authentication environment key \"A=B\" is invalid"},
      {"plain http", "tavrolin_online", [](auto& c) { c.session_host = "http://auth.example.net/s"; },
       "Tavrolin authentication session host must use HTTPS outside loopback"},
      {"vendor subdomain", "tavrolin_online", [](auto& c) { c.services_host = "https://api.MinecraftServices.com"; },
       "Tavrolin authentication services host points to a Mojang/Microsoft host"},
      {"relative", "tavrolin_online", [](auto& c) { c.profiles_host = "/profiles"; },
       "Tavrolin authentication profiles host is not an absolute URL"},
      {"fragment", "tavrolin_online", [](auto& c) { c.profiles_host = "https://a.example/p#x"; },
       "Tavrolin authentication profiles host contains unsupported URL components"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = BaseManifest(c.mode);
    ProcessLaunchContext ctx = OnlineContext();
    if (c.edit) c.edit(ctx);
    auto st = launcher::ValidateLaunchAuthentication(&m, c.edit ? &ctx : nullptr, kDenied);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // The same check stops the argument build: no command is ever made.
      EXPECT_FALSE(launcher::BuildLaunchArgs(&m, "/g", "cp", "p", c.edit ? &ctx : nullptr, {}, kDenied));
    }
  }
  // Blanks around the address and every slash at its end are cut, two of them here. In the second
  // call localhost counts as loopback, so http is accepted.
  EXPECT_EQ(launcher::NormalizeAuthenticationEndpoint("x", " https://a.example/p// ", kDenied).value(), "https://a.example/p");
  EXPECT_EQ(launcher::NormalizeAuthenticationEndpoint("x", "http://localhost:8000/p/", kDenied).value(),
            "http://localhost:8000/p");
}

TEST(LaunchArgs, UUIDShapes) {
  // The fourth text lacks its first hyphen but ends in an extra x, which makes 36 characters
  // again: a length check alone would let it through, so the hyphen positions count. The last one
  // has the right shape and fails on the g, which is no hexadecimal digit.
  for (auto [text, ok] : {std::pair{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
                          {" 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 ", true},
                          {"00000000-0000-0000-0000-000000000000", false},
                          {"0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0x", false},
                          {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false}}) {
    EXPECT_EQ(launcher::ValidLaunchUUID(text), ok) << text;
  }
}

TEST(Classpath, FileEntriesSkipMissingDirectoriesAndCaseDuplicates) {
  testsupport::TempDir root;
  fs::create_directories(root / "libs/dir");
  ASSERT_TRUE(core::WriteFileAtomic(root / "libs/a.jar", "a"));
  // On a case-sensitive file system this is a second file, so A.JAR is skipped for its name and
  // not because it is missing.
  ASSERT_TRUE(core::WriteFileAtomic(root / "libs/A.JAR", "b"));
  const std::string abs = (root / "libs/a.jar").string();
  // Backslashes are read as slashes, and the blank entry after the first semicolon is dropped
  // without being counted. The last entry is already absolute; without its tab it equals the first
  // one resolved against the root, so one of them remains.
  auto r = launcher::ResolveClasspathFileEntries(root.path(), "libs\\a.jar;\r\n;libs/A.JAR;libs/dir;missing.jar;\t" + abs);
  EXPECT_EQ(r.entries, (Args{abs}));
  EXPECT_EQ(r.skipped, 4);  // the case twin, the directory, the missing file, the absolute duplicate
}

// --- options file ---

struct OptionsCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  bool fullscreen;
  std::string after;
};

TEST(OptionsFile, ChangesOnlyTheFullscreenLine) {
  // The first matching line is rewritten in place and later ones are removed; without a match the
  // line is added at the end. The key before the colon is compared whole, ignoring case and
  // blanks, so fullscreenMode is left alone. CRLF endings and the byte order mark are kept, while
  // lone carriage returns become newlines. The BOM literals are in two pieces because the a after
  // \xBF would otherwise be read as part of the hex escape.
  const OptionsCase cases[] = {
      {"no file", std::nullopt, true, "fullscreen:true\n"},
      {"empty file", "", false, "fullscreen:false\n"},
      {"crlf", "a:1\r\nfullscreen:false\r\nb:2\r\n", true, "a:1\r\nfullscreen:true\r\nb:2\r\n"},
      {"no final newline", "a:1\nb:2", true, "a:1\nb:2\nfullscreen:true"},
      {"duplicates mixed case", "FullScreen : false\nx:y\nfullscreen:true\n", true, "fullscreen:true\nx:y\n"},
      {"bom", "\xEF\xBB\xBF" "a:1\n", false, "\xEF\xBB\xBF" "a:1\nfullscreen:false\n"},
      {"similar key kept", "fullscreenMode:1\nnocolon\n\n", true, "fullscreenMode:1\nnocolon\n\nfullscreen:true\n"},
      {"lone cr endings", "a:1\rfullscreen:true\r", false, "a:1\nfullscreen:false\n"},
      {"already set", "a:1\nfullscreen:true\n", true, "a:1\nfullscreen:true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path path = dir / "options.txt";
    // An empty string still writes a file; nullopt leaves none. Mode 0640 differs from the 0600 of
    // a newly made file, so the check below can tell a kept mode from a fresh one.
    if (c.before) {
      ASSERT_TRUE(core::WriteFileAtomic(path, *c.before, {.mode = 0640}));
    }
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    ASSERT_TRUE(launcher::ApplyMinecraftOptions(dir.path(), {.fullscreen = c.fullscreen}));
    EXPECT_EQ(core::ReadFile(path).value(), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.before ? 0640u : 0600u);
    // A file that already says what the launch wants is left alone, not replaced on every launch.
    if (existed) {
      // A replaced file shows a new inode number, so an equal number means no replacement took
      // place. That is expected just where the text before and after is the same, as in the
      // "already set" case.
      EXPECT_EQ(st.st_ino == before.st_ino, *c.before == c.after);
    }
  }
}

TEST(OptionsFile, UnusableFileGivesAClearErrorAndChangesNothing) {
  testsupport::TempDir dir;
  // A directory of that name makes the read fail even for root, which a file without read
  // permission would not.
  fs::create_directories(dir / "options.txt");
  auto st = launcher::ApplyMinecraftOptions(dir.path(), {.fullscreen = true});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read minecraft options: ")) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(dir / "options.txt"));
  EXPECT_EQ(launcher::SetMinecraftOption(dir / "o.txt", " ", "x").error().Message(), "minecraft option key is empty");
}

}  // namespace
