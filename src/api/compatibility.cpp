/*
 * Checks that the service's published contracts match this launcher and stamps identification
 * headers on requests. The transport layer stamps a request, then asks the gate, which answers
 * from its remembered outcome or fetches the capability document and has it validated. The gate
 * holds its lock during the fetch, so callers that arrive meanwhile wait and can then use the
 * remembered outcome. The gate sends its request through its own inner transport and stamps the
 * headers itself, so in the stack the check does not pass through the gate again.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "api/api.h"
#include "core/strings.h"
#include "core/cancel.h"
#include "deviceidentity/deviceidentity.h"

namespace api {
namespace {

using core::Trim;

core::Error DecodeError(std::string what) {
  // Gives shape errors the same prefix as the wrapped parse errors, with kind kProtocol.
  return core::Error(core::ErrorKind::kProtocol, "decode ecosystem capabilities: " + std::move(what));
}

// An integer member; absent and null read as 0, any other type fails the document.
core::Result<int64_t> IntMember(const core::Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (const auto v = core::IntegerAs<int64_t>(*it)) return *v;
  return core::Fail(DecodeError(fmt::format("{}.{} is not an integer", where, key)));
}

// An object member; absent and null read as an empty object.
core::Result<const core::Json*> ObjectMember(const core::Json& obj, const char* key, std::string_view where) {
  // Static because a pointer to it is returned. In the other case the result points into obj, so
  // obj must outlive it.
  static const core::Json kEmpty = core::Json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return core::Fail(DecodeError(fmt::format("{}.{} is not an object", where, key)));
  return &*it;
}

// Reads every member as an integer; a single member of another type fails the whole map.
core::Result<std::map<std::string, int64_t>> IntMap(const core::Json& obj, std::string_view where) {
  std::map<std::string, int64_t> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->is_null()) {
      // The null member stays in the map as 0, so a null contract is later reported as a wrong
      // version and not as missing.
      out[it.key()] = 0;
    } else if (const auto v = core::IntegerAs<int64_t>(*it)) {
      out[it.key()] = *v;
    } else {
      return core::Fail(DecodeError(fmt::format("{}.{} is not an integer", where, it.key())));
    }
  }
  return out;
}

// Compares only the end of the path, so a base URL with a path prefix works too. Trailing slashes
// are dropped first: "/v1/health/" is tested as "/v1/health". The path is taken by value because
// it is shortened here.
bool IsExemptPath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.ends_with("/meta/capabilities") || path.ends_with("/health");
}

}  // namespace

core::Result<std::vector<std::string>> ValidateCapabilities(std::string_view document) {
  auto parsed = core::ParseJson(document, {.max_bytes = kCapabilityBodyLimit});
  if (!parsed) return core::Fail(core::Error::Wrap("decode ecosystem capabilities", parsed.error()));
  const core::Json& doc = *parsed;
  if (!doc.is_object() && !doc.is_null()) return core::Fail(DecodeError("document is not an object"));
  // A null document reads as an empty object: it decodes, and its gaps are then listed as
  // problems. The conditional yields a temporary, a copy when doc is not null, and the reference
  // keeps it alive for the pointers taken from it below.
  const core::Json& root = doc.is_null() ? core::Json::object() : doc;

  const core::Json* ecosystem = TRY(ObjectMember(root, "ecosystem", "ecosystem"));
  const int64_t ecosystem_version = TRY(IntMember(*ecosystem, "contract_version", "ecosystem"));
  const core::Json* range = TRY(ObjectMember(*ecosystem, "supported_client_contract", "ecosystem"));
  const int64_t range_min = TRY(IntMember(*range, "min", "supported_client_contract"));
  const int64_t range_max = TRY(IntMember(*range, "max", "supported_client_contract"));
  const core::Json* contracts_obj = TRY(ObjectMember(root, "contracts", "document"));
  const auto contracts = TRY(IntMap(*contracts_obj, "contracts"));
  const core::Json* profiles = TRY(ObjectMember(root, "client_profiles", "document"));

  struct Profile {
    int64_t min = 0, max = 0;
    std::map<std::string, int64_t> required;
  };
  // Stays empty when the document has no profile under kClientProfile, which is reported as a
  // problem and not as a decoding failure.
  std::optional<Profile> launcher;
  // Decodes every profile though only the launcher's is kept, so a malformed profile of another
  // client also fails the document.
  for (auto it = profiles->begin(); it != profiles->end(); ++it) {
    if (!it->is_object() && !it->is_null()) return core::Fail(DecodeError(fmt::format("client_profiles.{} is not an object", it.key())));
    // Lives for one pass of the loop; the profile's values are copied out of it before it goes.
    const core::Json& p = it->is_null() ? core::Json::object() : *it;
    Profile profile;
    profile.min = TRY(IntMember(p, "ecosystem_min", it.key()));
    profile.max = TRY(IntMember(p, "ecosystem_max", it.key()));
    const core::Json* req = TRY(ObjectMember(p, "required_contracts", it.key()));
    profile.required = TRY(IntMap(*req, "required_contracts"));
    if (it.key() == kClientProfile) launcher = std::move(profile);
  }

  std::vector<std::string> problems;
  if (ecosystem_version != kEcosystemContract) {
    problems.push_back(fmt::format("ecosystem contract {} is outside supported range {}..{}", ecosystem_version,
                                   kEcosystemContract, kEcosystemContract));
  }
  // Both ends are included: for contract 1 a range of 1..2 passes, while an absent range reads as
  // 0..0 and is a problem.
  if (!(range_min <= kEcosystemContract && kEcosystemContract <= range_max)) {
    problems.push_back("API does not support this launcher ecosystem contract");
  }
  if (!launcher) {
    problems.push_back("launcher compatibility profile is missing");
  } else {
    if (!(launcher->min <= kEcosystemContract && kEcosystemContract <= launcher->max)) {
      problems.push_back("launcher profile does not include the supported ecosystem contract");
    }
    for (const Contract& c : kContracts) {
      auto it = launcher->required.find(std::string(c.name));
      // A requirement the profile leaves out counts as 0 and is reported like a wrong version:
      // without "auth" the text is "launcher profile requires auth contract 0 instead of 2".
      const int64_t got = it == launcher->required.end() ? 0 : it->second;
      if (got != c.version) {
        problems.push_back(fmt::format("launcher profile requires {} contract {} instead of {}", c.name, got, c.version));
      }
    }
  }
  // Here a missing contract and a wrong one get different texts: no "auth" gives "auth contract is
  // missing", version 3 gives "auth contract 3 is unsupported; expected 2". Published contracts
  // that kContracts does not name are ignored.
  for (const Contract& c : kContracts) {
    auto it = contracts.find(std::string(c.name));
    if (it == contracts.end()) {
      problems.push_back(fmt::format("{} contract is missing", c.name));
    } else if (it->second != c.version) {
      problems.push_back(fmt::format("{} contract {} is unsupported; expected {}", c.name, it->second, c.version));
    }
  }
  return problems;
}

void SetCompatibilityHeaders(http::Request& request, const ClientIdentity& identity) {
  auto& h = request.headers;
  h.Set("X-Tavrolin-Client", kClientProfile);
  h.Set("X-Tavrolin-Client-Version", identity.version);
  h.Set("X-Tavrolin-Client-Platform", identity.platform);
  const char* hwid = std::getenv("TAVROLIN_HWID");
  // An unset or blank variable sets no hardware id header.
  if (const std::string v = Trim(hwid ? hwid : ""); !v.empty()) h.Set("X-Tavrolin-HWID", v);
  if (identity.device) identity.device->ApplyHeaders(request);
  h.Set("X-Tavrolin-Ecosystem-Contract", std::to_string(kEcosystemContract));
}

// Empty arguments are replaced here because the const members are later used without a check;
// calling an empty clock_ in Ensure would throw.
CompatibilityGate::CompatibilityGate(std::string base_url, ClientIdentity identity, std::shared_ptr<Transport> inner,
                                     Clock clock)
    : base_url_(std::move(base_url)),
      identity_(std::move(identity)),
      inner_(inner ? std::move(inner) : std::make_shared<HTTPTransport>()),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

core::Status CompatibilityGate::Ensure(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  // Read before waiting for the lock, so the age of an outcome is measured at the caller's
  // arrival. If a check starts at second 0 and fails after 10 seconds, a caller that came at
  // second 1 sees an age of 1, below the 5 second limit, and takes that failure. Read after the
  // wait, the age would be 10 and each waiting caller would repeat the check in turn.
  const auto now = clock_();
  std::unique_lock lock(mu_, std::defer_lock);
  // A default time_point means the caller set no deadline, so the wait for another check has no
  // limit.
  if (deadline == std::chrono::steady_clock::time_point{}) {
    lock.lock();
  } else if (!lock.try_lock_until(deadline)) {
    return core::Fail(core::ErrorKind::kTimeout, "compatibility check: deadline exceeded while waiting (timeout)");
  }
  // Failures are returned from memory as well as matches. The comparison is strict: a match noted
  // at second 0 serves until just before second 300.
  if (remembered_ && remembered_->base_url == base_url_ && now - remembered_->at < remembered_->ttl) {
    return remembered_->status;
  }
  if (base_url_.find("://") == std::string::npos) {
    // The capability request cannot be built; nothing is remembered.
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("parse \"{}/meta/capabilities\": missing protocol scheme", base_url_));
  }
  // Tells whose limit would run out first, and must be worked out before the check uses up the
  // time. With 4 seconds left the caller's deadline cuts the check short; with 12 the 10 second
  // limit of the check itself comes first.
  const bool caller_limit_first = deadline != std::chrono::steady_clock::time_point{} &&
                                  deadline < std::chrono::steady_clock::now() + kCapabilityTimeout;
  core::Status status = Check(stop, deadline);
  // A cancelled check, or one cut short by the caller's own deadline, says nothing about the
  // service; it is not remembered.
  if (!status && status.error().Is(core::ErrorKind::kCancelled)) return status;
  // A timeout at the check's own limit does not return here and is remembered for kFailedCheckTTL.
  if (!status && caller_limit_first && status.error().Is(core::ErrorKind::kTimeout)) return status;
  // Only an answer about the contracts is kept for long: a match, or a mismatch (which has no cure
  // but another launcher). A failure to get that answer is asked again a few seconds later.
  const bool about_contracts = status || status.error().Code() == kIncompatibleCode;
  remembered_ = Outcome{
      .base_url = base_url_, .at = now, .ttl = about_contracts ? kCompatibilityTTL : kFailedCheckTTL, .status = status};
  return status;
}

// Runs with mu_ held by Ensure, which stores the result. Only a mismatch carries
// kIncompatibleCode; the failures to get or decode the document come back with other errors, and
// Ensure tells them apart by that code.
core::Status CompatibilityGate::Check(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  http::Request req;
  req.url = base_url_ + "/meta/capabilities";
  req.timeout = kCapabilityTimeout;
  req.deadline = deadline;
  SetCompatibilityHeaders(req, identity_);
  auto resp = TRY(inner_->RoundTrip(std::move(req), stop));
  // Only 200 is taken as an answer about the contracts; any other status, 204 included, becomes
  // kUnavailable. Reading 0 bytes closes the body without using it.
  if (resp.status != 200) {
    (void)resp.ReadBody(0);
    return core::Fail(core::ErrorKind::kUnavailable, fmt::format("capabilities request failed: status {}", resp.status));
  }
  // Reading stops at 131072 bytes, so a longer document reaches the parser cut short.
  auto body = resp.ReadBody(kCapabilityBodyLimit);
  if (!body) return core::Fail(core::Error::Wrap("decode ecosystem capabilities", body.error()));
  const auto problems = TRY(ValidateCapabilities(*body));
  if (!problems.empty()) return core::Fail(CompatibilityError{problems}.ToError());
  return core::Ok();
}

CompatibilityTransport::CompatibilityTransport(std::shared_ptr<CompatibilityGate> gate, std::shared_ptr<Transport> inner)
    : gate_(std::move(gate)), inner_(inner ? std::move(inner) : std::make_shared<HTTPTransport>()) {}

core::Result<Response> CompatibilityTransport::RoundTrip(http::Request request, std::stop_token stop) {
  // Stamped before the path is tested, so exempt requests carry the headers too.
  SetCompatibilityHeaders(request, gate_->Identity());
  if (!IsExemptPath(deviceidentity::URLPath(request.url))) {
    // The check gets the request's own deadline, so both share one time limit. When the gate
    // refuses, its error is returned and the request is not sent.
    RETURN_IF_ERROR(gate_->Ensure(stop, request.deadline));
  }
  return inner_->RoundTrip(std::move(request), stop);
}

}  // namespace api
