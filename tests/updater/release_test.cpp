/*
 * Checks how the updater reads versions, validates and verifies a signed release document, and
 * decides whether to offer it. The first tests call the parsing and validation functions directly
 * on values built in memory. The later ones run the update check against a loopback server, which
 * serves whatever document the test last signed. Most checks there use a newly built service, so
 * what one check learns reaches the next through the files under launcherdata/misc. Time is passed
 * in as a fixed clock, which lets a test move hours or days ahead without waiting. The order of
 * steps inside a test therefore matters: a recorded sequence or failure changes what later checks
 * answer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/fileio.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/detail/internal.h"
#include "updater/release_fixture.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using testsupport::ReleasePayload;
using testsupport::SignedRelease;
namespace detail = updater::detail;

namespace {

// Has the 64 hex digits a SHA-256 needs, and starts with letters so that upper-casing it gives a
// different string. The tests for case-insensitive comparison depend on that.
constexpr std::string_view kSha = "ab00000000000000000000000000000000000000000000000000000000000000";

TEST(UpdaterVersion, ParsesAndCompares) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Two to four numeric parts are accepted, and outer spaces are ignored. Each part must fit in 32
  // bits: 4294967295 is the largest value that passes and 4294967296 is refused. Empty parts, as
  // in "1..0" or "1.0.", are errors and are not read as zero.
  for (const auto& c : std::vector<Case>{{"1.0.31", true}, {" 1.0 ", true}, {"1.0.31.0", true}, {"4294967295.0", true},
                                         {"1", false}, {"1.0.0.0.0", false}, {"1.0.x", false}, {"1..0", false},
                                         {"4294967296.0", false}, {"", false}, {"-1.0", false}, {"1.0.", false}}) {
    auto v = updater::ParseVersion(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    // The error may be read only when parsing failed. If an invalid text were accepted by mistake,
    // the expectation above reports it and this guard keeps the test from reading an error that
    // does not exist.
    if (!c.valid && !v) {
      EXPECT_EQ(v.error().Message(), "invalid numeric launcher version: \"" + c.text + "\"");
    }
  }
  // Dereferences both results unchecked, so it may be given only texts that parse.
  auto cmp = [](std::string a, std::string b) {
    return updater::CompareVersions(*updater::ParseVersion(a), *updater::ParseVersion(b));
  };
  EXPECT_EQ(cmp("1.0.31", "1.0.31.0"), 0);
  EXPECT_EQ(cmp("1.0", "1.0.0"), 0);
  EXPECT_GT(cmp("1.0.32", "1.0.31"), 0);
  EXPECT_LT(cmp("1.0.31", "1.1"), 0);
  EXPECT_GT(cmp("1.0.10", "1.0.9"), 0);  // numeric, not textual
}

// A release that passes every rule for channel "stable" and host "cdn.test". Tests change a field
// of it and expect the matching error, so a value here that broke a rule would hide the one under
// test.
updater::Release ValidRelease() {
  updater::Release r;
  r.schemaVersion = 1;
  r.kind = "tavrolin.launcher.release";
  r.channel = "stable";
  r.version = "1.0.32";
  r.sequence = 5;
  r.publishedAt = "2026-12-01T10:00:00Z";
  r.url = "https://cdn.test/launcher/releases/stable/1.0.32/Tavrolin";
  r.sha256 = std::string(kSha);
  r.size = 1000;
  return r;
}

TEST(UpdaterRelease, ArtifactURLRules) {
  struct Case {
    std::string url;
    std::string dev_origin;
    std::string error;  // empty: accepted
  };
  // One message covers a wrong scheme, a wrong or empty host and text that is not a URL at all, so
  // these cases cannot be told apart by their error.
  const std::string https = "launcher release URL must use https://cdn.test";
  // The host is compared as a whole, so cdn.test.evil.test does not pass for cdn.test. Port 443
  // may be written out because it is the https default. A bare "?" with nothing after it already
  // counts as a query. The slash after "launcher" is part of the required prefix, which is why
  // /launcherx/ fails. A development origin must match including its port: 9999 is refused when
  // 8088 is configured.
  const std::vector<Case> cases = {
      {"https://cdn.test/launcher/a", "", ""},
      {"HTTPS://CDN.TEST/launcher/a", "", ""},
      {" https://cdn.test:443/launcher/a ", "", ""},
      {"https://cdn.test:8443/launcher/a", "", "launcher release URL must use the default HTTPS port"},
      {"https://cdn.test/launcher/a?x=1", "", "launcher release URL contains forbidden components"},
      {"https://cdn.test/launcher/a?", "", "launcher release URL contains forbidden components"},
      {"https://u:p@cdn.test/launcher/a", "", "launcher release URL contains forbidden components"},
      {"https://cdn.test/launcher/a#frag", "", "launcher release URL contains forbidden components"},
      {"https://cdn.test/launcherx/a", "", "launcher release URL must be under /launcher/"},
      {"https://cdn.test/other/launcher/a", "", "launcher release URL must be under /launcher/"},
      {"http://cdn.test/launcher/a", "", https},
      {"https://evil.test/launcher/a", "", https},
      {"https://cdn.test.evil.test/launcher/a", "", https},
      {"https:///launcher/a", "", https},
      {"not a url", "", https},
      {"http://127.0.0.1:8088/launcher/a", "", https},
      // A development build's own content network.
      {"http://127.0.0.1:8088/launcher/a", "http://127.0.0.1:8088", ""},
      {"http://127.0.0.1:9999/launcher/a", "http://127.0.0.1:8088", https},
      {"http://127.0.0.1:8088/other/a", "http://127.0.0.1:8088", "launcher release URL must be under /launcher/"},
  };
  for (const auto& c : cases) {
    auto r = ValidRelease();
    r.url = c.url;
    auto st = updater::ValidateRelease(r, "stable", "cdn.test", c.dev_origin);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url;
    }
  }
}

TEST(UpdaterRelease, PayloadRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(updater::Release&)> mutate;
    std::string error;
  };
  // Each case breaks one rule of the valid release, apart from the last, which breaks two to show
  // which is reported. The two sha256 cases differ in kind: 63 digits is one too short, while 64
  // times 'g' has the right length but is not hex. The kind is compared with case, so a capital R
  // is enough to fail.
  const std::vector<Case> cases = {
      {"schema", [](auto& r) { r.schemaVersion = 2; }, "unsupported launcher release schema version: 2"},
      {"kind", [](auto& r) { r.kind = "tavrolin.launcher.Release"; },
       "unexpected launcher release kind: \"tavrolin.launcher.Release\""},
      {"channel", [](auto& r) { r.channel = "beta"; }, "launcher release channel mismatch: expected stable, got beta"},
      {"version", [](auto& r) { r.version = "1.0.x"; }, "invalid numeric launcher version: \"1.0.x\""},
      {"sequence", [](auto& r) { r.sequence = 0; }, "launcher release sequence must be greater than zero"},
      {"publishedAt", [](auto& r) { r.publishedAt = "yesterday"; }, "launcher release publishedAt is invalid"},
      {"sha256", [](auto& r) { r.sha256 = std::string(63, 'a'); }, "launcher release sha256 is invalid"},
      {"sha256 hex", [](auto& r) { r.sha256 = std::string(64, 'g'); }, "launcher release sha256 is invalid"},
      {"size", [](auto& r) { r.size = 0; }, "launcher release size must be greater than zero"},
      // The first rule that fails is reported.
      {"schema before url", [](auto& r) { r.schemaVersion = 3; r.url = "ftp://x"; },
       "unsupported launcher release schema version: 3"},
  };
  for (const auto& c : cases) {
    auto r = ValidRelease();
    c.mutate(r);
    auto st = updater::ValidateRelease(r, "stable", "cdn.test");
    ASSERT_FALSE(st.has_value()) << c.name;
    // Compares the beginning only, so a message may carry further detail after the expected text.
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << c.name << ": " << st.error().Message();
  }
  // Validation also normalises the release in place: channel and sha256 come back trimmed and in
  // lower case. The expected channel is matched without regard to case too, so "STABLE" accepts "
  // Stable ". Code that uses the release afterwards sees the normalised values.
  auto r = ValidRelease();
  r.channel = " Stable ";
  r.sha256 = " " + core::Upper(std::string(kSha)) + " ";
  ASSERT_TRUE(updater::ValidateRelease(r, "STABLE", "cdn.test").has_value());
  EXPECT_EQ(r.channel, "stable");
  EXPECT_EQ(r.sha256, kSha);
}

class SignedDocument : public ::testing::Test {
 protected:
  core::Json Payload() const {
    return ReleasePayload("1.0.32", 7, "https://cdn.test/launcher/releases/stable/1.0.32/Tavrolin", std::string(kSha), 1000);
  }
  // Serialises the document first, so the decoder starts from response text as it would from the
  // network. Verification uses the public half of key_, which means a document signed with another
  // key has to fail here.
  core::Result<updater::Release> Decode(const core::Json& doc) const {
    return updater::DecodeAndVerifyRelease(core::DumpCompact(doc), key_.PublicRaw(), "stable", "cdn.test");
  }
  testsupport::Ed25519TestKey key_;
};

TEST_F(SignedDocument, VerifiesAndTakesValuesFromThePayload) {
  auto doc = SignedRelease(key_, Payload());
  // This field lies outside the signed payload, so changing it after signing leaves the signature
  // valid. The same holds for the algorithm name below, which is accepted with spaces and in lower
  // case.
  doc["sha256"] = core::Upper(std::string(kSha));  // repeated fields agree ignoring case
  doc["signature_algorithm"] = " ed25519 ";
  auto r = Decode(doc);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->version, "1.0.32");
  EXPECT_EQ(r->sequence, 7u);
  // The digest is taken over the decoded payload bytes, not over their base64 text or the whole
  // response. Two responses that carry the same payload therefore have the same digest, whatever
  // their outer fields look like.
  const auto payload_bytes = core::Base64Decode(doc["signed_payload"].get<std::string>(), core::Base64::kURLRaw);
  EXPECT_EQ(r->digest, core::Sha256Hex(*payload_bytes));
}

TEST_F(SignedDocument, RefusesWhatDoesNotFit) {
  testsupport::Ed25519TestKey other;
  struct Case {
    std::string name;
    std::function<core::Json()> doc;
    std::string error;
  };
  // Where a case changes the payload before signing, SignedRelease copies the changed values into
  // the outer fields and signs them. Signature and repeated fields then agree, and only the rule
  // under test can fail. Cases that change the document after signing break exactly that
  // agreement.
  const std::vector<Case> cases = {
      {"extra response key", [&] { auto d = SignedRelease(key_, Payload()); d["note"] = "x"; return d; },
       "json: unknown field \"note\""},
      {"extra payload key", [&] { auto p = Payload(); p["mirror"] = "https://x"; return SignedRelease(key_, p); },
       "decode signed launcher release: json: unknown field \"mirror\""},
      {"repeated size differs", [&] { auto d = SignedRelease(key_, Payload()); d["size"] = 1001; return d; },
       "launcher release compatibility fields do not match signed payload"},
      {"repeated url differs", [&] { auto d = SignedRelease(key_, Payload()); d["url"] = "https://cdn.test/launcher/b"; return d; },
       "launcher release compatibility fields do not match signed payload"},
      {"other key", [&] { return SignedRelease(other, Payload()); }, "release signature verification failed"},
      {"payload swapped", [&] {
         auto d = SignedRelease(key_, Payload());
         auto p = Payload();
         // The new payload says sequence 8, while the signature and the repeated field still
         // belong to sequence 7. Both checks could object; the expected message shows that the
         // signature is checked before the repeated fields are compared.
         p["sequence"] = 8;
         d["signed_payload"] = core::Base64Encode(core::DumpCompact(p), core::Base64::kURLRaw);
         return d;
       }, "release signature verification failed"},
      {"algorithm", [&] { auto d = SignedRelease(key_, Payload()); d["signature_algorithm"] = "RSA"; return d; },
       "unsupported launcher release signature algorithm"},
      {"empty signature", [&] { auto d = SignedRelease(key_, Payload()); d["signature"] = "  "; return d; },
       "decode launcher release signature: base64url value is empty"},
      {"bad payload text", [&] { auto d = SignedRelease(key_, Payload()); d["signed_payload"] = "!!!"; return d; },
       "decode signed launcher release payload"},
      {"rule broken", [&] { auto p = Payload(); p["url"] = "https://cdn.test:8443/launcher/a"; auto d = SignedRelease(key_, p); return d; },
       "launcher release URL must use the default HTTPS port"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.doc());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
  }
  // Padded base64url is accepted too.
  auto d = SignedRelease(key_, Payload());
  // Signs the same bytes again, because DumpCompact gives the same text for an equal payload. An
  // Ed25519 signature is 64 bytes, which makes 86 base64 characters, or 88 with the two padding
  // signs that this form adds.
  d["signature"] = core::Base64Encode(key_.Sign(core::DumpCompact(Payload())), core::Base64::kURL);
  EXPECT_TRUE(Decode(d).has_value());
}

TEST(UpdaterRelease, VersionURLResolution) {
  EXPECT_EQ(updater::ResolveVersionURL("http://api.test/api/v1/", "launcher/version"), "http://api.test/api/v1/launcher/version");
  EXPECT_EQ(updater::ResolveVersionURL("http://api.test/api/v1", "/launcher/version"), "http://api.test/api/v1/launcher/version");
  EXPECT_EQ(updater::ResolveVersionURL("http://api.test/api/v1", "https://rel.test/x"), "https://rel.test/x");
  EXPECT_EQ(updater::ResolveVersionURL("http://api.test/api/v1", "HTTPS://rel.test/x"), "http://api.test/api/v1/HTTPS://rel.test/x");
}

// The update check against a loopback service.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both handlers read the fixture's fields at the time of the request. A test can therefore
    // change the channel, the URL or the release between two checks without restarting the server.
    server_.http().Get("/api/v1/meta/capabilities", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent_ = req.get_header_value("User-Agent");
      core::Json doc = core::Json::object();
      doc["ecosystem"] = core::Json::object();
      doc["launcher"] = {{"version_url", version_url_}, {"channel", channel_}};
      res.set_content(core::DumpCompact(doc), "application/json");
    });
    // The pattern accepts any channel name, so the channel rules are judged by the updater and not
    // by a missing route. The recorded path also serves as proof that the release document was
    // requested at all.
    server_.http().Get(R"(/api/v1/launcher/releases/(\w+)/latest)", [this](const httplib::Request& req, httplib::Response& res) {
      served_path_ = req.path;
      res.set_content(release_doc_, "application/json");
    });
    server_.Start();
    root_ = dir_.path() / ".tavrolin";
    fs::create_directories(root_ / "launcherdata" / "misc");
    SetRelease("1.0.32", 12, std::string(kSha), 1000);
  }

  void SetRelease(const std::string& version, uint64_t seq, const std::string& sha, int64_t size,
                  const std::string& channel = "stable", const std::string& note = "") {
    // The artifact URL says /stable/ even for a beta release; the beta release offered further
    // down shows that this path is not compared with the channel. With the same arguments the
    // payload bytes are the same, so calling this again restores a release with an identical
    // digest.
    auto p = ReleasePayload(version, seq, "https://cdn.test/launcher/releases/stable/" + version + "/Tavrolin", sha, size, channel);
    if (!note.empty()) p["publishedAt"] = note;
    release_doc_ = core::DumpCompact(SignedRelease(key_, p));
  }

  // Builds a launcher 1.0.31 whose executable does not exist unless the test writes one. The clock
  // is frozen at `now`, so deferral times can be compared exactly. A release build differs here
  // only in refusing a plain http origin.
  updater::Service NewService(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                              bool release_build = false) {
    updater::Options o;
    o.target_exe = root_ / "Tavrolin";
    o.state_dir = root_ / "launcherdata" / "misc";
    o.release_public_key = key_.PublicRaw();
    o.version = "1.0.31";
    o.content_base = "https://cdn.test";
    o.allow_plain_content_origin = !release_build;
    o.api_base = server_.URL("/api/v1/");
    o.api = api::Client(std::make_shared<api::HTTPTransport>(), std::chrono::seconds(15));
    o.runtime.now = [now] { return now; };
    return updater::Service(std::move(o));
  }

  fs::path StateFile() const { return root_ / "launcherdata" / "misc" / "launcher_release_state.json"; }

  void WriteTrust(uint64_t seq, const std::string& digest, const std::string& channel = "stable") {
    // The recorded version, 1.0.30, is below both the installed and the usual offered version, so
    // it gives no reason for a refusal. What the tests vary is the sequence and the digest.
    core::Json s = {{"schemaVersion", 1}, {"channel", channel}, {"version", "1.0.30"}, {"sequence", seq},
                    {"payloadSha256", digest}, {"artifactSha256", kSha}, {"recordedAt", "2026-01-01T00:00:00Z"}};
    // ASSERT in a helper returns from the helper only; the calling test carries on after a failed
    // write, though it is marked as failed.
    ASSERT_TRUE(core::WriteFileAtomic(StateFile(), core::DumpIndented(s)).has_value());
  }

  // Gives the digest of the release the server holds now, without running the full check. An error
  // becomes an empty string, so a caller that depends on the value should test for that first.
  std::string CurrentDigest() {
    auto svc = NewService();
    auto r = svc.resolveTrustedRelease();
    return r ? r->release.digest : "";
  }

  testsupport::TempDir dir_;
  testsupport::FakeServer server_;
  testsupport::Ed25519TestKey key_;
  fs::path root_;
  std::string version_url_ = "launcher/releases/stable/latest";
  std::string channel_ = "stable";
  std::string release_doc_;
  std::string user_agent_;
  std::string served_path_;
};

TEST_F(UpdateCheck, OffersANewerSignedRelease) {
  auto svc = NewService();
  auto r = svc.Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_EQ(r->CurrentVersion, "1.0.31");
  EXPECT_EQ(r->LatestVersion, "1.0.32");
  EXPECT_EQ(r->Sequence, 12u);
  EXPECT_EQ(user_agent_, "QuillStoneLauncher/1.0.31");
  EXPECT_EQ(served_path_, "/api/v1/launcher/releases/stable/latest");
  // The offer alone must leave no trace: trust is recorded once the installed executable is seen
  // to match the artifact, which has not happened here.
  EXPECT_FALSE(fs::exists(StateFile())) << "the check alone records nothing";
  auto j = updater::ToJson(*r);
  EXPECT_FALSE(j.contains("recovered_from_rollback"));
  EXPECT_EQ(j["size"], 1000);
}

TEST_F(UpdateCheck, ChannelAndVersionURLForms) {
  // The channel from the server is trimmed and put in lower case before use, so "  Beta " matches
  // a payload signed for "beta".
  channel_ = "  Beta ";
  SetRelease("1.0.32", 12, std::string(kSha), 1000, "beta");
  version_url_ = server_.URL("/api/v1/launcher/releases/beta/latest");
  auto r = NewService().Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(served_path_, "/api/v1/launcher/releases/beta/latest");

  channel_ = "nightly";
  auto bad = NewService().Check();
  // An unknown channel and an empty version_url are failed checks with an error. This differs from
  // a refused release, where the check succeeds and the reason is in Refused.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "launcher channel is invalid: \"nightly\"");

  channel_ = "stable";
  version_url_ = "  ";
  bad = NewService().Check();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "launcher version_url is empty");
}

TEST_F(UpdateCheck, TrustStateRefusesDowngradeAndReplay) {
  const std::string digest12 = CurrentDigest();
  ASSERT_FALSE(digest12.empty());
  struct Case {
    uint64_t trusted;
    std::string trusted_digest;
    std::string error;
  };
  // The server offers sequence 12 throughout. Against a trusted 13 it is a downgrade. Against 12
  // the digest decides: a different one is a conflict, while the same one passes in either case.
  // Against 11 the digest is not compared, since a higher sequence is expected to differ. A
  // trusted sequence of 0 makes the state itself invalid, even though the digest matches.
  const std::vector<Case> cases = {
      {13, digest12, "launcher release downgrade refused: candidate sequence 12 is below trusted sequence 13"},
      {12, std::string(64, 'c'), "launcher release replay conflict at sequence 12"},
      {12, core::Upper(digest12), ""},  // the same release again
      {11, std::string(64, 'c'), ""},   // a newer release
      {0, digest12, "launcher release trust state is invalid"},
  };
  for (const auto& c : cases) {
    WriteTrust(c.trusted, c.trusted_digest);
    auto r = NewService().Check();
    ASSERT_TRUE(r.has_value()) << c.trusted << ": " << r.error().Message();
    EXPECT_EQ(r->Refused, c.error) << c.trusted;
    EXPECT_EQ(r->UpdateAvailable, c.error.empty()) << c.trusted;
  }
  // A trust state that cannot be parsed leads to a refusal. Treating it as absent would let a
  // damaged file switch off the downgrade check.
  ASSERT_TRUE(core::WriteFileAtomic(StateFile(), "{not json").has_value());
  auto r = NewService().Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Refused.starts_with("decode launcher release trust state: ")) << r->Refused;
}

// A release the trust rules refuse is no update: the check answers, names the refusal and offers
// nothing, so that a correct refusal never keeps the player from the launcher.
TEST_F(UpdateCheck, ARefusedReleaseIsNoUpdate) {
  const std::string digest12 = CurrentDigest();
  testsupport::Ed25519TestKey other;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"downgrade", [&] { WriteTrust(13, digest12); },
       "launcher release downgrade refused: candidate sequence 12 is below trusted sequence 13"},
      {"replay", [&] { WriteTrust(12, std::string(64, 'c')); }, "launcher release replay conflict at sequence 12"},
      {"lower version under a higher sequence", [&] { SetRelease("1.0.30", 14, std::string(kSha), 1000); },
       "signed launcher downgrade refused: remote version 1.0.30 is below current 1.0.31"},
      {"another key", [&] {
         auto p = ReleasePayload("1.0.32", 12, "https://cdn.test/launcher/releases/stable/1.0.32/Tavrolin", std::string(kSha), 1000);
         release_doc_ = core::DumpCompact(SignedRelease(other, p));
       }, "release signature verification failed"},
      {"another channel in the payload", [&] { SetRelease("1.0.32", 12, std::string(kSha), 1000, "beta"); },
       "launcher release channel mismatch: expected stable, got beta"},
  };
  for (const auto& c : cases) {
    // Puts state and release back to their starting point, so that no case inherits the trust
    // record or the document of the one before.
    fs::remove(StateFile());
    SetRelease("1.0.32", 12, std::string(kSha), 1000);
    c.arrange();
    // A missing file reads as an empty string. The comparison after the check thus notices both a
    // changed trust state and one that was newly created by a refused release.
    const std::string trust_before = core::ReadFile(StateFile()).value_or("");
    auto r = NewService().Check();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(r->UpdateAvailable) << c.name;
    EXPECT_EQ(r->Refused, c.refused) << c.name;
    EXPECT_EQ(r->CurrentVersion, "1.0.31") << c.name;
    EXPECT_FALSE(updater::ToJson(*r).contains("url")) << c.name << ": nothing to download";
    EXPECT_EQ(core::ReadFile(StateFile()).value_or(""), trust_before) << c.name;
  }
  // A network that cannot be reached is a failed check, not a refusal.
  server_.Stop();
  auto r = NewService().Check();
  ASSERT_FALSE(r.has_value());
}

// The trust state keeps a sequence per channel: a switch to the beta channel is judged against
// beta's own history, and a switch back against stable's.
TEST_F(UpdateCheck, AChannelSwitchIsJudgedWithinItsChannel) {
  const std::string artifact = "stable 1.0.32";
  // Hash and size are those of the bytes written as the installed executable. The check then sees
  // the release as already installed and records sequence 3 for stable.
  SetRelease("1.0.32", 3, core::Sha256Hex(artifact), int64_t(artifact.size()));
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", artifact).has_value());
  auto r = NewService().Check();  // identical to the installed executable: trust recorded for stable
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string stable_digest = CurrentDigest();

  channel_ = "beta";
  version_url_ = "launcher/releases/beta/latest";
  // Sequence 1 is below the 3 trusted for stable. With one shared history this would be refused as
  // a downgrade.
  SetRelease("1.0.33", 1, std::string(kSha), 1000, "beta");
  r = NewService().Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Refused, "");
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_EQ(r->Sequence, 1u);

  channel_ = "stable";
  version_url_ = "launcher/releases/stable/latest";
  SetRelease("1.0.32", 3, core::Sha256Hex(artifact), int64_t(artifact.size()));
  r = NewService().Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Refused, "");
  EXPECT_EQ(r->ReleaseDigest, stable_digest);
  // Sequence 2 is refused against the 3 recorded before the visit to beta, so switching channels
  // did not erase stable's history.
  SetRelease("1.0.32", 2, core::Sha256Hex(artifact), int64_t(artifact.size()));
  r = NewService().Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Refused, "launcher release downgrade refused: candidate sequence 2 is below trusted sequence 3");
}

// Release builds read the release document only over https from the service API's or the content
// network's host; a development build may use plain http there, never another host.
TEST_F(UpdateCheck, TheReleaseDocumentComesFromTheServiceHosts) {
  struct Case {
    std::string version_url;
    bool release_build;
    bool fetched;
  };
  // The loopback server speaks plain http, so the same address is refused in a release build and
  // fetched in a development build. The last case names the right content host but still fails for
  // its scheme.
  const std::vector<Case> cases = {
      {"launcher/releases/stable/latest", true, false},  // relative: the API base itself (http here)
      {server_.URL("/api/v1/launcher/releases/stable/latest"), true, false},
      {server_.URL("/api/v1/launcher/releases/stable/latest"), false, true},
      {"https://evil.test/api/v1/launcher/releases/stable/latest", false, false},
      {"http://cdn.test/launcher/latest", true, false},
  };
  for (const auto& c : cases) {
    version_url_ = c.version_url;
    served_path_.clear();
    auto r = NewService(std::chrono::system_clock::now(), c.release_build).Check();
    // The path was cleared before the check, so a value in it now means that the document was
    // requested from the server during this case.
    EXPECT_EQ(!served_path_.empty(), c.fetched) << c.version_url << " release build " << c.release_build;
    if (!c.fetched) {
      ASSERT_TRUE(r.has_value()) << c.version_url << ": " << r.error().Message();
      EXPECT_FALSE(r->UpdateAvailable);
      EXPECT_EQ(r->Refused, "launcher version_url must use https on the service API or content host") << c.version_url;
    }
  }
}

TEST_F(UpdateCheck, ComparesTheInstalledExecutable) {
  const std::string artifact = "new launcher bytes";
  const std::string sha = core::Sha256Hex(artifact);

  // Identical to the artifact: this is the release; the trust state records it.
  SetRelease("1.0.32", 12, sha, int64_t(artifact.size()));
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", artifact).has_value());
  auto r = NewService().Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->UpdateAvailable);
  // The options still say 1.0.31. Matching bytes outweigh the configured version, so the launcher
  // is reported as the release it is identical to.
  EXPECT_EQ(r->CurrentVersion, "1.0.32");
  auto state = core::ParseJson(*core::ReadFile(StateFile()));
  EXPECT_EQ((*state)["sequence"], 12);
  EXPECT_EQ((*state)["artifactSha256"], sha);
  EXPECT_EQ(fs::status(StateFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Same version, other bytes: offered.
  SetRelease("1.0.31", 13, sha, int64_t(artifact.size()));
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", "old launcher bytes").has_value());
  r = NewService().Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->UpdateAvailable);

  // No canonical executable and the same version: not offered.
  fs::remove(root_ / "Tavrolin");
  // Without a file to hash only the versions are left to compare, and 1.0.31 against 1.0.31 is no
  // update.
  r = NewService().Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->UpdateAvailable);

  // A lower version is refused outright.
  SetRelease("1.0.30", 14, sha, 10);
  r = NewService().Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->UpdateAvailable);
  EXPECT_EQ(r->Refused, "signed launcher downgrade refused: remote version 1.0.30 is below current 1.0.31");
}

TEST_F(UpdateCheck, DefersAReleaseRolledBackRecently) {
  const std::string digest = CurrentDigest();
  const auto now = std::chrono::system_clock::now();
  // Writes the record of the last update transaction, which is the only source of a deferral here:
  // no failure is recorded separately. Status, sequence, digest and completion time decide the
  // outcome; the other fields are filled so that the record is complete.
  auto write_last = [&](std::string status, uint64_t seq, std::string rd, core::SystemTime completed) {
    core::Json t = {{"schemaVersion", 1}, {"transactionId", std::string(32, 'a')}, {"status", status},
                    {"targetExe", "x"}, {"stagedExe", "x"}, {"backupExe", "x"}, {"helperExe", "x"}, {"healthFile", "x"},
                    {"expectedSha256", kSha}, {"expectedSize", 10}, {"version", "1.0.32"}, {"sequence", seq},
                    {"releaseDigest", rd}, {"helperTokenSha256", kSha}, {"parentPid", 1},
                    {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-01T00:00:00Z"},
                    {"completedAt", core::FormatRFC3339Nano(completed)}};
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "launcherdata" / "misc" / "launcher_update_last.json", core::DumpIndented(t)).has_value());
  };
  struct Case {
    std::string status;
    uint64_t seq;
    std::string digest;
    std::chrono::minutes ago;
    bool deferred;
  };
  // The deferral lasts 15 minutes from completion. A failure 10 minutes ago still holds for 5
  // more, one 16 minutes ago is over. It applies to this exact release, so another sequence or
  // digest does not defer, and neither does a transaction that ended healthy.
  const std::vector<Case> cases = {
      {"failed", 12, digest, std::chrono::minutes(10), true},
      {"failed", 12, core::Upper(digest), std::chrono::minutes(10), true},
      {"failed", 12, digest, std::chrono::minutes(16), false},
      {"failed", 11, digest, std::chrono::minutes(10), false},
      {"failed", 12, std::string(64, 'e'), std::chrono::minutes(10), false},
      {"healthy", 12, digest, std::chrono::minutes(10), false},
  };
  for (const auto& c : cases) {
    write_last(c.status, c.seq, c.digest, now - c.ago);
    auto r = NewService(now).Check();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->UpdateAvailable, !c.deferred) << c.status << " " << c.seq << " " << c.ago.count();
    EXPECT_EQ(r->RecoveredFromRollback, c.deferred);
    if (c.deferred) {
      EXPECT_EQ(r->UpdateDeferredUntil, core::FormatRFC3339Nano(now - c.ago + std::chrono::minutes(15)));
    } else {
      EXPECT_EQ(r->UpdateDeferredUntil, "");
    }
  }
}

// A release that failed to install here is not offered again for a while that grows with each of
// its failures; a newer release is offered at once.
TEST_F(UpdateCheck, FailedInstallsBackOffPerRelease) {
  const auto t0 = std::chrono::system_clock::now();
  auto offered = NewService(t0).Check();
  ASSERT_TRUE(offered.has_value()) << offered.error().Message();
  ASSERT_TRUE(offered->UpdateAvailable);
  using std::chrono::hours;
  using std::chrono::minutes;
  // failure time, the expected end of the deferral after it
  const std::vector<std::pair<std::chrono::system_clock::duration, std::chrono::system_clock::duration>> steps = {
      {minutes(0), minutes(15)}, {minutes(20), minutes(20) + hours(1)}, {hours(2), hours(8)},
      {hours(9), hours(33)},     {hours(34), hours(58)}};
  // The waits grow from 15 minutes to 1 hour, 6 hours and 24 hours, and stay at 24: the third
  // failure, at 2 hours, holds until 8, and the fifth, at 34, until 58. Each failure comes after
  // the previous wait has ended, so the count must survive the release being offered again in
  // between.
  for (const auto& [at, until] : steps) {
    ASSERT_TRUE(NewService(t0 + at).RecordFailedUpdate(*offered, core::Error("stage launcher update executable: "
                                                                             "read-only file system"))
                    .has_value());
    auto r = NewService(t0 + at + minutes(1)).Check();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(r->UpdateAvailable) << "failure at " << std::chrono::duration_cast<minutes>(at).count() << " min";
    EXPECT_EQ(r->UpdateDeferredUntil, core::FormatRFC3339Nano(t0 + until));
    EXPECT_EQ(r->UpdateFailure, "stage launcher update executable: read-only file system");
    // An install that failed before the new launcher ran is not a rollback, so the page gets the
    // reason but no word of a recovery.
    EXPECT_FALSE(r->RecoveredFromRollback);
    r = NewService(t0 + until + minutes(1)).Check();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->UpdateAvailable) << "offered again once the deferral is over";
  }
  // A newer release is not held back by the failures of an older one.
  SetRelease("1.0.33", 13, std::string(kSha), 1000);
  // At this time the older release is still deferred until hour 58, so the offer can only come
  // from the new sequence having no failures of its own.
  auto r = NewService(t0 + hours(34) + minutes(1)).Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_EQ(r->UpdateFailure, "");
}

// A release rolled back twice is not offered again until the network publishes a newer sequence;
// the page hears of the rollback once.
TEST_F(UpdateCheck, ARollbackTwiceBlocksTheReleaseUntilANewerSequence) {
  const std::string digest = CurrentDigest();
  const fs::path misc = root_ / "launcherdata" / "misc";
  const auto t0 = std::chrono::system_clock::now();
  const std::string reason = "updated launcher exited before health confirmation (exit status 127): missing library";
  // The `true` marks the failure as a rollback, unlike the failed installs above. It is what makes
  // the check below report a recovery and, after a second one, block the release.
  ASSERT_TRUE(detail::RecordReleaseFailure(misc, 12, digest, "1.0.32", reason, true, t0).has_value());
  auto r = NewService(t0 + std::chrono::minutes(5)).Check({}, true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->UpdateAvailable);
  EXPECT_TRUE(r->RecoveredFromRollback);
  EXPECT_TRUE(r->RollbackNotice);
  EXPECT_EQ(r->UpdateFailure, reason);
  // Another service makes this check, so the notice having been given is remembered outside the
  // service object. The rollback itself is still reported; only the notice goes away.
  r = NewService(t0 + std::chrono::minutes(6)).Check({}, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->RollbackNotice) << "told once";
  EXPECT_TRUE(r->RecoveredFromRollback);

  const auto t1 = t0 + std::chrono::minutes(20);
  ASSERT_TRUE(detail::RecordReleaseFailure(misc, 12, digest, "1.0.32", reason, true, t1).has_value());
  // After the second rollback, time no longer helps: the release is still withheld after 30 days.
  // There is no end to announce, so the deferral time stays empty and UpdateBlocked is set
  // instead.
  for (auto later : {std::chrono::hours(2), std::chrono::hours(24 * 30)}) {
    r = NewService(t1 + later).Check({}, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->UpdateAvailable);
    EXPECT_TRUE(r->UpdateBlocked);
    EXPECT_EQ(r->UpdateDeferredUntil, "");
  }
  // The version stays 1.0.32 and only the sequence rises from 12 to 13. That is enough to lift the
  // block, which is tied to the sequence and not to the version text.
  SetRelease("1.0.32", 13, std::string(kSha), 1000);
  r = NewService(t1 + std::chrono::hours(2)).Check();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_FALSE(r->UpdateBlocked);

  // A record of failures that does not read is no reason to refuse anything.
  SetRelease("1.0.32", 12, std::string(kSha), 1000);
  ASSERT_TRUE(core::WriteFileAtomic(misc / "launcher_update_failures.json", "{nonsense").has_value());
  r = NewService(t1 + std::chrono::hours(2)).Check();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->UpdateAvailable);
}

}  // namespace

// Development builds let a suite shorten the overall bound of an update download; a release build
// never does, and a value that is not a whole number of seconds in range changes nothing.
TEST(DevelopmentTransferBound, OnlyDevelopmentBuildsTakeAShorterBound) {
  using std::chrono::seconds;
  struct Case {
    bool development;
    std::string value;
    std::optional<std::chrono::milliseconds> bound;
  };
  // The accepted range ends at 3600 seconds: 3600 passes, even with spaces around it, and 3601
  // does not. Zero, negative numbers and a unit suffix are refused. The last value does not fit in
  // 64 bits and must count as out of range, not wrap round to a small number. An empty result
  // means that no shorter bound applies.
  const std::vector<Case> cases = {
      {true, "20", seconds(20)}, {true, " 3600 ", seconds(3600)}, {false, "20", std::nullopt},
      {true, "", std::nullopt},  {true, "0", std::nullopt},       {true, "3601", std::nullopt},
      {true, "-5", std::nullopt}, {true, "20s", std::nullopt},    {true, "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::detail::DevelopmentTransferBound(c.development, c.value), c.bound)
        << c.development << " " << c.value;
  }
}
