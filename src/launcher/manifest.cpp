// Manifest fetch, decoding and validation, the trust state, the storage layout and the atomic write.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "buildconfig/settings.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/launch.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"
#include "launcherlog/launcherlog.h"
#include "trust/trust.h"

namespace launcher {

using detail::Lower;
using detail::MillisSince;
using detail::Trim;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace detail {
namespace {

using core::JsonKind;
using core::Member;
using core::ReadStrings;

// The decoder owns the parsed document, so strings are moved out of it rather than copied.
core::Status TakeArtifact(core::Json& v, std::string_view key, Artifact& out) {
  // The key serves only to name the field in the error. A failure part way leaves out half filled,
  // so callers must return the error and drop the object, as DecodeManifest does. Values are only
  // read here: nothing checks the path, the sign of the size or the form of the hash.
  if (!v.is_object()) return core::Fail(core::FieldTypeError(key, v, "object"));
  RETURN_IF_ERROR(core::TakeString(v, "path", out.path));
  RETURN_IF_ERROR(ReadInt64(v, "size", out.size));
  RETURN_IF_ERROR(core::TakeString(v, "sha256", out.sha256));
  return core::Ok();
}

}  // namespace

namespace {

// Both the single fetch and the batch build their requests here, so the time, stall and size
// limits and the redirect rule are the same on either route.
http::Request GetBytesRequestFor(const std::string& url, const GetBytesLimits& limits) {
  http::Request request;
  request.url = url;
  request.timeout = limits.timeout;
  request.low_speed_time = limits.stall_time;
  request.max_body_bytes = limits.max_bytes;
  request.follow_redirects = true;  // same host only, never to plain http from https
  return request;
}

// The body of a 200 answer, logged either way.
core::Result<std::string> GotBytes(const std::string& url, core::Result<http::Response> response, Clock::time_point start) {
  // A transport failure leaves no response to inspect, so it is logged and passed on with its
  // original error. The log takes the URL through SafeURL.
  if (!response) {
    launcherlog::Write(Level::kError, "cdn", "HTTP request failed",
                       {{"url", launcherlog::SafeURL(url)},
                        {"error_kind", launcherlog::ErrorKind(response.error())},
                        {"error", response.error()}});
    return core::Fail(std::move(response).error());
  }
  // Any status other than 200 is an error, even another 2xx, because callers treat the returned
  // string as the complete document. A 404 maps to kNotFound so that a missing document can be
  // told from other answers; a 503, for example, becomes kProtocol.
  if (response->status != 200) {
    const auto kind = response->status == 404 ? core::ErrorKind::kNotFound : core::ErrorKind::kProtocol;
    return core::Fail(kind, fmt::format("http status {} for {}", response->status, url));
  }
  launcherlog::Write(Level::kInfo, "cdn", "HTTP request completed",
                     {{"url", launcherlog::SafeURL(url)},
                      {"status", response->status},
                      {"bytes", response->body.size()},
                      {"duration_ms", MillisSince(start)}});
  return std::move(response->body);
}

}  // namespace

// Blocks until the client answers. The start time is taken before the request so that the logged
// duration covers the whole transfer.
core::Result<std::string> HttpGetBytes(const http::Client& client, const std::string& url,
                                       const GetBytesLimits& limits, std::stop_token stop) {
  const auto start = Clock::now();
  return GotBytes(url, client.Do(GetBytesRequestFor(url, limits), stop), start);
}

// Returns the bodies in the order of wanted, whatever order the transfers finish in, because each
// job writes to the slot of its own index. It is all or nothing: one failure discards every body
// and reports the index of the request that failed first.
std::expected<std::vector<std::string>, GetAllFailure> HttpGetAll(const http::Client& client,
                                                                  const std::vector<GetBytesRequest>& wanted,
                                                                  std::stop_token stop) {
  const auto start = Clock::now();
  std::vector<std::string> bodies(wanted.size());
  std::optional<GetAllFailure> failure;
  // The first failure ends the batch, as does the caller.
  std::stop_source batch_stop;
  // The batch runs on its own stop source so that a failed job can end it without touching the
  // caller's token. If the caller has already asked to stop, this callback runs at once, during
  // construction. It is declared after batch_stop and so destroyed first, which keeps its
  // reference valid.
  std::stop_callback forward(stop, [&] { batch_stop.request_stop(); });
  size_t next = 0;
  // One stream per request lets them all run together; the floor of 1 keeps the stream count above
  // zero for an empty list.
  const int n = int(std::max<size_t>(1, wanted.size()));
  auto batch = client.StreamMany(
      [&](http::BatchJob& job) {
        if (next == wanted.size()) return http::BatchPull::kEnd;
        // The index is copied into a local because next moves on with each pull, while the
        // handlers below run later and must keep writing to their own slot. They capture i by
        // value for the same reason.
        const size_t i = next++;
        job.request = GetBytesRequestFor(wanted[i].url, wanted[i].limits);
        job.handlers.on_body = [&bodies, i](std::string_view block) -> core::Status {
          bodies[i].append(block);  // within the request's max_body_bytes
          return core::Ok();
        };
        job.done = [&, i](core::Result<http::Response> response) {
          if (failure) return;  // given up with the first failure, which says why
          // The body was streamed into bodies[i] by on_body, so it is put back into the response
          // before GotBytes, which logs its size and returns it. On success it then moves back
          // into the same slot.
          if (response) response->body = std::move(bodies[i]);
          auto got = GotBytes(wanted[i].url, std::move(response), start);
          if (got) {
            bodies[i] = std::move(*got);
          } else {
            // The failure is stored before the stop is requested, so jobs that end because of that
            // stop find it set and cannot replace the real cause with their own cancellation
            // error.
            failure = GetAllFailure{i, std::move(got).error()};
            batch_stop.request_stop();
          }
        };
        return http::BatchPull::kJob;
      },
      {.streams = n, .connections = 1, .http1_transfers = n}, batch_stop.get_token());
  // The recorded failure is checked before the batch result, since stopping the batch may make the
  // batch itself report an error that says less.
  if (failure) return std::unexpected(std::move(*failure));
  // Here the batch failed without any job reporting why. next counts the requests handed out, so
  // it is clamped to a valid index: with two wanted and both handed out, next is 2 and the
  // reported index is 1.
  if (!batch) return std::unexpected(GetAllFailure{std::min(next, wanted.size() - 1), std::move(batch).error()});
  return bodies;
}

std::string ManifestDigest(std::string_view bytes) { return core::Sha256Hex(bytes); }

// The comparison ignores case and surrounding blanks, so " None " passes as "none". The manifest
// keeps the original spelling, so code that reads the mode later has to normalize it in the same
// way.
core::Status ValidateManifestLaunchAuth(std::string_view mode) {
  const std::string normalized = Lower(Trim(mode));
  if (normalized.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "manifest launch.auth.mode is empty");
  if (normalized != "none" && normalized != "offline_test" && normalized != "tavrolin_online") {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("unsupported manifest launch.auth.mode: {:?}", std::string(mode)));
  }
  return core::Ok();
}

// Checks run in order and the first failure is returned. They cover only the header fields and the
// auth mode; file paths are left to ValidateManifestFilePaths.
core::Status ValidateManifestMetadata(const Manifest& m, std::string_view expected_server_code) {
  using K = core::ErrorKind;
  if (m.schema_version != 3) {
    return core::Fail(K::kInvalidArgument, fmt::format("unsupported manifest schema version: {}", m.schema_version));
  }
  if (m.kind != kManifestKind) {
    return core::Fail(K::kInvalidArgument, fmt::format("unexpected manifest kind: {:?}", m.kind));
  }
  // Zero cannot be a real sequence: ValidateManifestTrust treats a stored sequence of 0 as a
  // broken record, so a manifest accepted with it would block later fetches once committed.
  if (m.sequence == 0) return core::Fail(K::kInvalidArgument, "manifest sequence must be greater than zero");
  if (Trim(m.id).empty()) return core::Fail(K::kInvalidArgument, "manifest id is empty");
  // The match is exact, including case. It ties the signed content to the server that was asked
  // for, because a signature alone would also hold for a manifest meant for another server.
  if (m.server_code != expected_server_code) {
    return core::Fail(K::kInvalidArgument, fmt::format("manifest serverCode mismatch: expected {}, got {}",
                                                       expected_server_code, m.server_code));
  }
  // The time is parsed only to prove that it is well formed. The string itself is kept and later
  // copied unchanged into the trust state.
  if (auto t = core::ParseRFC3339(m.published_at); !t) {
    return core::Fail(core::Error::Wrap("manifest publishedAt is invalid", t.error(), K::kInvalidArgument));
  }
  return ValidateManifestLaunchAuth(m.launch.auth.mode);
}

// An empty file list passes. The manifest is not modified, so its entries keep the path as
// written, and later users must clean it again before comparing or joining it.
core::Status ValidateManifestFilePaths(const Manifest& manifest) {
  // Compared in their cleaned form: "mods/a.jar" and "mods/./a.jar" name one file, and two entries
  // for one file (or a file that another entry needs as a directory) could never both be satisfied.
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    const auto rel = SafeRelPath(f.path);
    if (!rel) {
      return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid manifest file path: {}", f.path));
    }
    if (!seen.insert(*rel).second) {
      return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("duplicate manifest file path: {}", f.path));
    }
  }
  // This needs a second pass because the file that blocks a directory may be listed after the
  // entry inside it. Each parent prefix is looked up: for "mods/a/b.jar" the slashes at 4 and 6
  // give "mods" and "mods/a", and either one being listed as a file is an error.
  for (const auto& path : seen) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (seen.contains(path.substr(0, slash))) {
        return core::Fail(core::ErrorKind::kInvalidArgument,
                          fmt::format("manifest file path {} lies inside file {}", path, path.substr(0, slash)));
      }
    }
  }
  return core::Ok();
}

// Each list is replaced as a whole and only when empty; nothing is merged. A manifest that gives
// just "-Xmx4G" therefore gets no "-Xms1G" added. The signed digest is taken from the raw bytes,
// so these additions do not affect it.
void ApplyLaunchDefaults(Manifest& m) {
  if (m.launch.jvm_args.empty()) m.launch.jvm_args = {"-Xms1G", "-Xmx2G"};
  if (m.launch.game_args.empty()) {
    m.launch.game_args = {"--launchTarget", "forge_client", "--accessToken", "0",
                          "--userType",     "legacy",       "--versionType", "release"};
  }
}

// Parents are not created here, so the directory must already exist. ManifestTrustStatePath and
// SetMinecraftOption both create it before their callers or they themselves reach this write.
core::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  return core::WriteFileAtomic(path, data, {.temp_pattern = ".options-*.tmp", .mode = mode, .create_parents = false});
}

// Only the JSON types are checked here. Whether the values make a usable record is decided by
// ValidateManifestTrust, which also has to judge what comes of a null document, since null is let
// past the type check.
core::Result<ManifestTrustState> DecodeTrustState(std::string_view json) {
  auto doc = TRY(core::ParseJson(json));
  if (!doc.is_object() && !doc.is_null()) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("json: cannot unmarshal {} into a trust state", JsonKind(doc)));
  }
  ManifestTrustState s;
  RETURN_IF_ERROR(ReadInt64(doc, "schemaVersion", s.schema_version));
  RETURN_IF_ERROR(ReadString(doc, "serverCode", s.server_code));
  RETURN_IF_ERROR(ReadUint64(doc, "sequence", s.sequence));
  RETURN_IF_ERROR(ReadString(doc, "manifestSha256", s.manifest_sha256));
  RETURN_IF_ERROR(ReadString(doc, "releaseId", s.release_id));
  RETURN_IF_ERROR(ReadString(doc, "publishedAt", s.published_at));
  RETURN_IF_ERROR(ReadString(doc, "recordedAt", s.recorded_at));
  return s;
}

// The key names must stay equal to those in DecodeTrustState, or a state written now could not be
// matched on the next read.
std::string EncodeTrustState(const ManifestTrustState& s) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = s.schema_version;
  j["serverCode"] = s.server_code;
  j["sequence"] = s.sequence;
  j["manifestSha256"] = s.manifest_sha256;
  j["releaseId"] = s.release_id;
  j["publishedAt"] = s.published_at;
  j["recordedAt"] = s.recorded_at;
  return core::DumpIndented(j) + "\n";
}

}  // namespace detail

// Turns JSON into a Manifest without judging the values; FetchManifest runs the metadata and path
// checks afterwards. Strings of artifacts are moved out of doc, so doc must stay mutable and those
// fields must not be read twice.
core::Result<Manifest> DecodeManifest(std::string_view json) {
  using detail::ReadInt64;
  using detail::ReadString;
  auto doc = TRY(core::ParseJson(json));
  Manifest m;
  // A null document gives a default Manifest rather than a type error, and it is left to the
  // metadata checks to refuse it.
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("json: cannot unmarshal {} into a manifest", core::JsonKind(doc)));
  }
  RETURN_IF_ERROR(ReadInt64(doc, "schemaVersion", m.schema_version));
  RETURN_IF_ERROR(ReadString(doc, "kind", m.kind));
  RETURN_IF_ERROR(detail::ReadUint64(doc, "sequence", m.sequence));
  RETURN_IF_ERROR(ReadString(doc, "publishedAt", m.published_at));
  RETURN_IF_ERROR(ReadString(doc, "id", m.id));
  RETURN_IF_ERROR(ReadString(doc, "serverCode", m.server_code));
  RETURN_IF_ERROR(ReadString(doc, "mcVersion", m.mc_version));
  RETURN_IF_ERROR(ReadString(doc, "assetIndex", m.asset_index));
  RETURN_IF_ERROR(ReadString(doc, "mainClass", m.main_class));
  if (auto* v = core::Member(doc, "runtime")) RETURN_IF_ERROR(detail::TakeArtifact(*v, "runtime", m.runtime));
  if (auto* v = core::Member(doc, "bootstrap")) {
    // The bootstrap is filled in a local first, so m.bootstrap holds a value only when the member
    // was present and decoded in full.
    Bootstrap b;
    RETURN_IF_ERROR(detail::TakeArtifact(*v, "bootstrap", b));
    m.bootstrap = std::move(b);
  }
  RETURN_IF_ERROR(detail::ReadStrings(doc, "managedDirs", m.managed_dirs));
  if (auto* v = core::Member(doc, "files")) {
    if (!v->is_array()) return core::Fail(core::FieldTypeError("files", *v, "[]File"));
    m.files.reserve(v->size());
    for (auto& item : *v) {
      File f;
      // A null entry becomes a default File and keeps its place in the list instead of failing
      // here. Its path then goes through ValidateManifestFilePaths like any other.
      if (!item.is_null()) RETURN_IF_ERROR(detail::TakeArtifact(item, "files", f));
      m.files.push_back(std::move(f));
    }
  }
  if (const auto* launch = core::Member(doc, "launch")) {
    if (!launch->is_object()) return core::Fail(core::FieldTypeError("launch", *launch, "object"));
    if (const auto* auth = core::Member(*launch, "auth")) {
      if (!auth->is_object()) return core::Fail(core::FieldTypeError("auth", *auth, "object"));
      RETURN_IF_ERROR(ReadString(*auth, "mode", m.launch.auth.mode));
    }
    RETURN_IF_ERROR(detail::ReadStrings(*launch, "jvmArgs", m.launch.jvm_args));
    RETURN_IF_ERROR(detail::ReadStrings(*launch, "gameArgs", m.launch.game_args));
    RETURN_IF_ERROR(ReadString(*launch, "serverAddress", m.launch.server_address));
    RETURN_IF_ERROR(ReadInt64(*launch, "serverPort", m.launch.server_port));
  }
  return m;
}

// Fails if the release public key cannot be obtained, so no options are handed out without the key
// that FetchManifest needs for verification.
core::Result<ServiceOptions> DefaultServiceOptions() {
  ServiceOptions options;
  options.content_base = std::string(buildconfig::kContentURL);
  options.release_public_key = TRY(trust::ReleasePublicKey());
  options.denied_auth_domains = buildconfig::kDeniedAuthDomains;
  return options;
}

namespace detail {

// A hit needs both the server code and the digest of the signed bytes, so changed bytes never
// return an older decoding. Only the shared pointer is taken under the lock; it keeps the manifest
// alive if Remember drops the entry while the copy is being made.
std::optional<Manifest> DecodedManifests::Find(std::string_view server_code, std::string_view digest) const {
  std::shared_ptr<const Manifest> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.server_code == server_code && e.manifest->signed_digest == digest) found = e.manifest;
    }
  }
  if (!found) return std::nullopt;
  return *found;  // copied outside the lock
}

void DecodedManifests::Remember(std::string_view server_code, const Manifest& manifest) {
  // The manifest is copied before the lock is taken, which keeps the critical section short. Its
  // signed_digest must already be set, since Find compares it.
  Entry entry{std::string(server_code), std::make_shared<const Manifest>(manifest)};
  std::lock_guard lock(mu_);
  // The server's own entry goes first, so replacing it in a full list does not push out another
  // server. With a limit of 2 and entries A and B, remembering B again removes B, leaves A and
  // appends the new B. Only a new server evicts the front entry, the one remembered longest ago;
  // Find does not change the order.
  std::erase_if(entries_, [&](const Entry& e) { return e.server_code == server_code; });
  if (entries_.size() >= kMaxServers) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

}  // namespace detail

// A client of its own is created only when the options bring none, so exactly one of the two is
// there for Http() to return. The test reads the options_ member because the parameter has been
// moved from by then.
Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      watchers_(std::make_shared<detail::ProcessWatchers>()),
      decoded_(std::make_shared<detail::DecodedManifests>()),
      own_http_(options_.http ? nullptr : std::make_shared<const http::Client>()) {}

const http::Client& Service::Http() const { return options_.http ? *options_.http : *own_http_; }

// The configured root wins over TAVROLIN_DATA_ROOT, which wins over a directory in $HOME. An
// environment variable set to an empty string counts as unset. Normalizing is purely textual, so
// "/srv/a/../b" becomes "/srv/b" without looking at the disk. Nothing is created here.
core::Result<fs::path> Service::LauncherRoot() const {
  std::error_code ec;
  if (!options_.data_root.empty()) return fs::absolute(options_.data_root, ec).lexically_normal();
  if (const char* env = std::getenv("TAVROLIN_DATA_ROOT"); env && *env) {
    auto abs = fs::absolute(env, ec);
    if (ec) return core::Fail(core::Error::FromErrno("resolve TAVROLIN_DATA_ROOT", ec.value()));
    return abs.lexically_normal();
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return core::Fail(core::ErrorKind::kNotFound, "resolve home directory: $HOME is not defined");
  return fs::path(home) / ".tavrolin";
}

core::Result<fs::path> Service::GameRoot(std::string_view server_code) const {
  auto root = TRY(LauncherRoot());
  fs::path dir = root / std::string(server_code);
  RETURN_IF_ERROR(core::MakeDirs(dir, 0755));
  return dir;
}

core::Result<fs::path> Service::ManifestTrustStatePath(std::string_view server_code) const {
  // The code becomes part of a file name, so only letters, digits, '_' and '-' are allowed; a '/'
  // or '.' could otherwise change where the path leads. The cast matters because isalnum is
  // undefined for negative char values.
  const bool valid = !server_code.empty() && std::all_of(server_code.begin(), server_code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!valid) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("invalid server code for trust state: {:?}", std::string(server_code)));
  }
  auto root = TRY(LauncherRoot());
  const fs::path dir = root / "launcherdata" / "misc";
  // The directory is created here, even when the caller only wants to read, because the atomic
  // write in CommitManifestTrust does not create parents. A code "EU-1" gives
  // client_manifest_eu-1.json.
  RETURN_IF_ERROR(core::MakeDirs(dir, 0755));
  return dir / ("client_manifest_" + Lower(server_code) + ".json");
}

// Compares a candidate with the last committed manifest and changes nothing on disk. With sequence
// 7 stored, 6 is refused, 7 passes only with the same digest, and 8 passes with any digest.
core::Status Service::ValidateManifestTrust(std::string_view server_code, const Manifest& manifest,
                                            std::string_view digest) const {
  const auto path = TRY(ManifestTrustStatePath(server_code));
  auto text = core::ReadFile(path);
  if (!text) {
    // No file means that nothing has been committed for this server yet, so any sequence is
    // accepted. Every other read error refuses the manifest, because treating it as a first use
    // would drop the downgrade check.
    if (text.error().IsErrno(ENOENT)) return core::Ok();
    return core::FailWrap("read manifest trust state", std::move(text).error());
  }
  auto state = TRY_WRAP(detail::DecodeTrustState(*text), "decode manifest trust state");
  // A record that decodes but is incomplete, or belongs to another server code, is an error rather
  // than a fresh start, for the same reason.
  if (state.server_code != server_code || state.sequence == 0 || state.manifest_sha256.empty()) {
    return core::Fail(core::ErrorKind::kIntegrity, "manifest trust state is invalid");
  }
  if (manifest.sequence < state.sequence) {
    return core::Fail(core::ErrorKind::kIntegrity,
                      fmt::format("manifest downgrade refused: candidate sequence {} is below trusted sequence {}",
                                  manifest.sequence, state.sequence));
  }
  if (manifest.sequence == state.sequence && Lower(digest) != Lower(state.manifest_sha256)) {
    return core::Fail(core::ErrorKind::kIntegrity,
                      fmt::format("manifest replay conflict: trusted sequence {} has different signed bytes",
                                  state.sequence));
  }
  return core::Ok();
}

core::Status Service::CommitManifestTrust(std::string_view server_code, const Manifest& manifest) const {
  if (manifest.signed_digest.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "signed manifest digest is missing");
  // The check is repeated here because the stored state may have advanced since the manifest was
  // fetched, and an older manifest must not overwrite a newer record.
  RETURN_IF_ERROR(ValidateManifestTrust(server_code, manifest, manifest.signed_digest));
  const auto path = TRY(ManifestTrustStatePath(server_code));
  // Every launch commits the manifest it used; when that is already the trusted one, the stored
  // state stays as it is (and keeps the time it was first recorded) instead of being rewritten.
  if (auto text = core::ReadFile(path); text) {
    // All the fields except the recording time must match for the write to be skipped. A stored
    // digest that is not in lower case, or a different schema version, therefore leads to a
    // rewrite in the current form.
    if (auto stored = detail::DecodeTrustState(*text);
        stored && stored->schema_version == 1 && stored->server_code == server_code &&
        stored->sequence == manifest.sequence && stored->manifest_sha256 == Lower(manifest.signed_digest) &&
        stored->release_id == manifest.id && stored->published_at == manifest.published_at) {
      return core::Ok();
    }
  }
  detail::ManifestTrustState state{
      .schema_version = 1,
      .server_code = std::string(server_code),
      .sequence = manifest.sequence,
      .manifest_sha256 = Lower(manifest.signed_digest),
      .release_id = manifest.id,
      .published_at = manifest.published_at,
      .recorded_at = core::FormatRFC3339(std::chrono::system_clock::now()),
  };
  return detail::WriteFileAtomic(path, detail::EncodeTrustState(state), 0600);
}

core::Result<Manifest> Service::FetchManifest(std::string_view server_code) const {
  // A default stop token has no stop state, so a fetch started through this overload cannot be
  // cancelled by the caller.
  return FetchManifest(std::stop_token{}, server_code);
}

// The signature is verified over the raw bytes before anything is parsed, and the trust state is
// checked last. That state is only read here; it advances when CommitManifestTrust is called with
// the returned manifest.
core::Result<Manifest> Service::FetchManifest(std::stop_token stop, std::string_view server_code) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  const std::string manifest_url = options_.content_base + "/launcher/manifest/" + code;
  const std::string signature_url = manifest_url + "/sig";
  launcherlog::Write(Level::kInfo, "manifest", "manifest fetch started",
                     {{"server", code},
                      {"manifest_url", launcherlog::SafeURL(manifest_url)},
                      {"signature_url", launcherlog::SafeURL(signature_url)}});

  const detail::GetBytesLimits document_limits{.max_bytes = kMaxManifestBytes,
                                              .timeout = options_.manifest_timeout,
                                              .stall_time = options_.content_stall_time};
  // The signature shares the time limits of the manifest but has its own size cap.
  detail::GetBytesLimits signature_limits = document_limits;
  signature_limits.max_bytes = kMaxSignatureBytes;
  // One batch: both on one connection where the host multiplexes, and that connection then carries
  // the client files too.
  auto both = detail::HttpGetAll(Http(), {{manifest_url, document_limits}, {signature_url, signature_limits}}, stop);
  if (!both) {
    // The index follows the order of the list passed to HttpGetAll: 0 is the manifest, 1 the
    // signature.
    const std::string_view what = both.error().index == 0 ? "fetch manifest" : "fetch manifest signature";
    launcherlog::Errorf("manifest", "{} failed server={} error={}", what, code, both.error().error);
    return core::FailWrap(std::string(what), std::move(both.error().error));
  }
  const std::string* body = &(*both)[0];
  const std::string* signature = &(*both)[1];
  if (auto st = trust::VerifyWithKey(options_.release_public_key, *body, *signature); !st) {
    launcherlog::Errorf("manifest", "manifest signature verification failed server={} error={}", code, st.error());
    return core::Fail(std::move(st).error());
  }
  launcherlog::Infof("manifest", "manifest signature verified server={}", code);

  const std::string digest = detail::ManifestDigest(*body);
  // The digest identifies the exact bytes, so a hit has already passed decoding and both
  // validations for this server, and these can be skipped. The signature above is still verified
  // on every fetch.
  std::optional<Manifest> manifest = decoded_->Find(code, digest);
  if (!manifest) {
    auto decoded = DecodeManifest(*body);
    if (!decoded) {
      launcherlog::Errorf("manifest", "decode manifest failed server={} error={}", code, decoded.error());
      return core::FailWrap("decode manifest", std::move(decoded).error());
    }
    if (auto st = detail::ValidateManifestMetadata(*decoded, code); !st) {
      launcherlog::Errorf("manifest", "manifest metadata validation failed server={} error={}", code, st.error());
      return core::Fail(std::move(st).error());
    }
    // Signed or not, a path that leaves the game root is never acted upon.
    if (auto st = detail::ValidateManifestFilePaths(*decoded); !st) {
      launcherlog::Errorf("manifest", "manifest file path validation failed server={} error={}", code, st.error());
      return core::Fail(std::move(st).error());
    }
    // The digest and the defaults must be in place before Remember: Find matches on the digest,
    // and a cached copy is returned without applying the defaults again.
    decoded->signed_digest = digest;
    detail::ApplyLaunchDefaults(*decoded);
    decoded_->Remember(code, *decoded);
    manifest = std::move(*decoded);
  }
  // This runs for cached manifests too, because the state on disk can move ahead after a manifest
  // was remembered.
  if (auto st = ValidateManifestTrust(code, *manifest, manifest->signed_digest); !st) {
    launcherlog::Errorf("manifest", "manifest anti-downgrade validation failed server={} sequence={} error={}", code,
                        manifest->sequence, st.error());
    return core::Fail(std::move(st).error());
  }
  launcherlog::Write(Level::kInfo, "manifest", "manifest loaded",
                     {{"server", code},
                      {"release_id", manifest->id},
                      {"release_sequence", int64_t(manifest->sequence)},
                      {"minecraft_version", manifest->mc_version},
                      {"main_class", manifest->main_class},
                      {"files", manifest->files.size()},
                      {"managed_dirs", manifest->managed_dirs.size()},
                      {"bootstrap", manifest->bootstrap.has_value()},
                      {"manifest_bytes", body->size()},
                      {"signature_bytes", signature->size()},
                      {"duration_ms", MillisSince(start)}});
  return std::move(*manifest);
}

}  // namespace launcher
