// A sign-in-shaped exchange through the whole stack with the log at DEBUG: the log must not hold
// the password, the tokens, the e-mail address or the machine id afterwards.
#include <gtest/gtest.h>

#include "api/api.h"
#include "auth/session_storage.h"
#include "auth/storage_fixture.h"
#include "core/fileio.h"
#include "core/json.h"
#include "deviceidentity/deviceidentity.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each value is distinctive enough that a plain substring search cannot hit it by chance. The
// username "player" from the replies is not among them, since such a short word could turn up in
// ordinary log text.
constexpr const char* kPassword = "Tr0ub4dor&3-horse";
constexpr const char* kEmail = "player.one@example.com";
constexpr const char* kAccess = "at-4f1d8e2c9b7a6053";
constexpr const char* kRefresh = "rt-a9c3e5f7b1d2046e";
constexpr const char* kMachine = "9b7c2d4e5f60718293a4b5c6d7e8f901";

TEST(LogLeakTest, SignInShapedExchangeLeavesNoSecretInTheLog) {
  testsupport::TempDir root;
  // The log opens before the device identity and the API stack exist, so that whatever they write
  // while starting falls under the search at the end as well.
  ASSERT_TRUE(launcherlog::Init(root.path()));
  launcherlog::SetDebug(true);

  testsupport::FakeServer server;
  auto& h = server.http();
  h.Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(core::ReadFile(fs::path(TAVROLIN_TEST_DATA) / "api/capabilities.json").value(), "application/json");
  });
  // The status doubles as a check on the request: 200 comes back just when the password arrived in
  // the body as typed. The sign-in assertion below therefore proves that the secret really
  // travelled through the stack. The doubled braces are fmt escapes for literal ones.
  h.Post("/api/v1/auth/token", [](const httplib::Request& req, httplib::Response& res) {
    const bool ok = req.body.find(kPassword) != std::string::npos;
    res.status = ok ? 200 : 400;
    res.set_header("X-Request-ID", "srv-login-1");
    res.set_content(fmt::format(R"({{"status":"authenticated","access_token":"{}","refresh_token":"{}","token_type":"bearer"}})",
                                kAccess, kRefresh),
                    "application/json");
  });
  // The e-mail address is in the body whatever the status, so logging the reply text would show up
  // in the final search.
  h.Get("/api/v1/users/me", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("Authorization") == std::string("Bearer ") + kAccess ? 200 : 401;
    res.set_content(fmt::format(R"({{"id":7,"username":"player","email":"{}"}})", kEmail), "application/json");
  });
  // The address sits inside the error message itself. Text that comes from the service can carry
  // personal data too, and this message is handed to the log on purpose further down.
  h.Post("/api/v1/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(fmt::format(R"({{"error":{{"code":"auth.revoked","message":"session of {} was revoked"}}}})", kEmail),
                    "application/json");
  });
  server.Start();

  deviceidentity::Service device;
  // The machine id enters here and again through the session storage options, so both places that
  // handle it are covered by the one search.
  auto id = device.Init(root.path().string(), kMachine);
  ASSERT_TRUE(id);
  launcherlog::Infof("device", "device identity ready key_id={} trust={}", id->KeyID, id->Trust);
  api::Stack stack({.base_url = server.URL("/api/v1"), .version = "1.0.31", .device = &device, .transport = nullptr,
                    .clock = nullptr});
  api::Client client = stack.NewClient(15s);

  // Password sign-in.
  http::Request login;
  login.method = "POST";
  login.url = stack.BaseURL() + "/auth/token";
  login.headers.Set("Content-Type", "application/json");
  login.body = core::DumpCompact({{"email", kEmail}, {"password", kPassword}, {"remember", true}});
  auto login_resp = client.Do(std::move(login));
  ASSERT_TRUE(login_resp);
  ASSERT_EQ(login_resp->status, 200);
  // The caller must still get the refresh token in full: whatever hides it from the log may not
  // alter the reply body.
  ASSERT_NE(login_resp->ReadBody().value().find(kRefresh), std::string::npos);

  // Remember the session.
  auth::SessionStorage storage({.target = auth::TargetName(stack.BaseURL(), "", "leak"),
                                .credentials = std::make_shared<auth::FallbackCredentialStore>(
                                    std::make_shared<authtest::UnavailableStore>(),
                                    std::make_shared<auth::FileCredentialStore>(root / "launcherdata/misc")),
                                .legacy_files = {},
                                .machine_id = [] { return core::Result<std::string>(kMachine); },
                                .label = std::string(authtest::kLabel)});
  // The file store lives below root, so what it writes is within reach of the clear-text search
  // over the whole directory at the end.
  ASSERT_TRUE(storage.SaveTokenStore(authtest::Record(kRefresh)));
  ASSERT_TRUE(storage.LoadTokenStore().value().has_value());

  // Current user with the access token in the header and, carelessly, in the query.
  http::Request me;
  me.url = stack.BaseURL() + "/users/me?access_token=" + kAccess + "&email=" + kEmail;
  me.headers.Set("Authorization", std::string("Bearer ") + kAccess);
  auto me_resp = client.Do(std::move(me));
  ASSERT_TRUE(me_resp);
  ASSERT_EQ(me_resp->status, 200);
  (void)me_resp->ReadBody();

  // A refresh the service rejects, logged the way sign-in logs rejected operations.
  http::Request refresh;
  refresh.method = "POST";
  refresh.url = stack.BaseURL() + "/auth/refresh";
  refresh.headers.Set("Authorization", std::string("Bearer ") + kRefresh);
  auto refresh_resp = client.Do(std::move(refresh));
  ASSERT_TRUE(refresh_resp);
  // Code and message come out of the reply body, so the decoding has to happen before the body is
  // closed.
  const api::APIError err = api::DecodeAPIError(&*refresh_resp);
  (void)refresh_resp->body->Close();
  // The message field still holds the e-mail address here, as nothing in the test strips it. The
  // line must reach the file with its error code readable and the address gone.
  launcherlog::Write(launcherlog::Level::kWarn, "auth", "API operation rejected",
                     {{"method", "POST"}, {"path", "/auth/refresh"}, {"status", err.StatusCode},
                      {"error_code", err.Code}, {"error_message", err.Message}, {"api_request_id", err.RequestID}});
  ASSERT_TRUE(storage.DeleteTokenStore());

  // Debug level belongs to the process-wide log, so it is put back for tests that run later in the
  // same process. Closing comes before reading, so that the search sees a finished file.
  launcherlog::SetDebug(false);
  launcherlog::Close();
  const std::string log = core::ReadFile(root / "launcherdata/logs/launcher.log").value();
  // The exchange was logged in detail...
  EXPECT_NE(log.find("request started method=POST"), std::string::npos);
  // These positive checks keep the test honest, because an empty log would pass the search for
  // secrets. The id looked for here is the X-Request-ID header set by the token handler.
  EXPECT_NE(log.find("api_request_id=srv-login-1"), std::string::npos);
  // This line stems from the rejected refresh, whose handler answers 401; the sign-in and the user
  // request were both asserted to be 200.
  EXPECT_NE(log.find("request completed with client error"), std::string::npos);
  EXPECT_NE(log.find("error_code=auth.revoked"), std::string::npos);
  // ...and holds none of the secrets.
  for (const char* secret : {kPassword, kEmail, kAccess, kRefresh, kMachine}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked:\n" << log;
  }
  // Nor does anything on disk hold the refresh token in clear text.
  EXPECT_FALSE(authtest::AnyFileContains(root.path(), kRefresh));
}

}  // namespace
