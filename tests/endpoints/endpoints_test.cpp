/*
 * Checks how the addresses compiled into a build combine with overrides from environment
 * variables. Each test hands one of two BuildHosts constants and a map standing for the
 * environment to the local Resolve helper, which calls endpoints::Resolve with a lookup into that
 * map, so no test sets a variable in the process environment. Development builds take usable
 * overrides and list unusable ones in refused, while release builds keep their own hosts whatever
 * the map holds.
 */
#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr endpoints::BuildHosts kDevelopment{.development = true,
                                             .content = "http://127.0.0.1:8088",
                                             .signin = "",
                                             .account = "http://127.0.0.1:3002",
                                             .site = "http://127.0.0.1:3001",
                                             .connectivity_host = "localhost",
                                             .connectivity_check_url = "http://127.0.0.1:8088/generate_204"};

constexpr endpoints::BuildHosts kRelease{.development = false,
                                         .content = "https://cdn.example",
                                         .signin = "https://id.example",
                                         .account = "https://account.example",
                                         .site = "https://example.org",
                                         .connectivity_host = "www.example.com",
                                         .connectivity_check_url = "https://www.example.com/generate_204"};

// A name missing from the map comes back as an empty string, so the code under test sees an unset
// variable and an empty one as the same thing. The lambda borrows vars by reference, which holds
// because the map lives until the call returns.
endpoints::Hosts Resolve(const endpoints::BuildHosts& build, std::map<std::string, std::string> vars) {
  return endpoints::Resolve(build, [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  });
}

const std::map<std::string, std::string> kOtherNetwork{{"TAVROLIN_CDN_URL", " https://127.0.0.1:41001/ "},
                                                       {"TAVROLIN_SIGNIN_URL", "https://localhost:41002"},
                                                       {"TAVROLIN_LK_URL", "https://127.0.0.1:41003"},
                                                       {"TAVROLIN_SITE_URL", "https://127.0.0.1:41004//"}};

TEST(EndpointsTest, DevelopmentBuildsTakeEveryAddressFromTheEnvironment) {
  const auto h = Resolve(kDevelopment, kOtherNetwork);
  EXPECT_EQ(h.content, "https://127.0.0.1:41001");
  EXPECT_EQ(h.signin, "https://localhost:41002");
  EXPECT_EQ(h.account, "https://127.0.0.1:41003");
  EXPECT_EQ(h.site, "https://127.0.0.1:41004");
  // The connectivity check asks the same network, never the build's default port.
  EXPECT_EQ(h.connectivity_check_url, "https://127.0.0.1:41001/generate_204");
  EXPECT_EQ(h.connectivity_host, "localhost");
  EXPECT_TRUE(h.refused.empty());
}

TEST(EndpointsTest, UnsetVariablesKeepTheBuildsHosts) {
  // A value made only of blanks counts as unset: the build's host stays and nothing is added to
  // refused.
  const auto h = Resolve(kDevelopment, {{"TAVROLIN_CDN_URL", "  "}});
  EXPECT_EQ(h.content, "http://127.0.0.1:8088");
  EXPECT_EQ(h.signin, "");
  EXPECT_EQ(h.account, "http://127.0.0.1:3002");
  EXPECT_EQ(h.connectivity_check_url, "http://127.0.0.1:8088/generate_204");
  EXPECT_TRUE(h.refused.empty());
}

TEST(EndpointsTest, ReleaseBuildsIgnoreTheEnvironment) {
  const auto h = Resolve(kRelease, kOtherNetwork);
  EXPECT_EQ(h.content, "https://cdn.example");
  EXPECT_EQ(h.signin, "https://id.example");
  EXPECT_EQ(h.account, "https://account.example");
  EXPECT_EQ(h.site, "https://example.org");
  EXPECT_EQ(h.connectivity_check_url, "https://www.example.com/generate_204");
  EXPECT_TRUE(h.refused.empty());
}

TEST(EndpointsTest, UnusableAddressesAreRefusedAndTheBuildsStands) {
  for (const std::string bad : {"127.0.0.1:8088", "ftp://127.0.0.1", "file:///etc/passwd", "http://",
                                "https://user@cdn.example", "https://cdn.example/?x=1", "https://cdn.example/#top",
                                "https://cdn example", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    // One variable is set per pass, so exactly one refusal is expected and it must begin with that
    // variable's name.
    const auto h = Resolve(kDevelopment, {{"TAVROLIN_CDN_URL", bad}});
    EXPECT_EQ(h.content, "http://127.0.0.1:8088");
    EXPECT_EQ(h.connectivity_check_url, "http://127.0.0.1:8088/generate_204");
    ASSERT_EQ(h.refused.size(), 1u);
    EXPECT_TRUE(h.refused[0].starts_with("TAVROLIN_CDN_URL: ")) << h.refused[0];
  }
}

}  // namespace
