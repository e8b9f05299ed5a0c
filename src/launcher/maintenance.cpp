// Client verification and repair.
#include "launcher/maintenance.h"

#include <fmt/format.h>

#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcherlog/launcherlog.h"

namespace launcher {

using detail::MillisSince;
using launcherlog::Level;

namespace {

// A damaged runtime counts as one more download: its archive.
ClientVerification Fill(std::string_view code, const Manifest& m, const ScanResult& scan, size_t extras,
                        bool runtime_healthy) {
  ClientVerification v;
  v.server_code = std::string(code);
  v.release_id = m.id;
  v.sequence = m.sequence;
  v.manifest_sha256 = m.signed_digest;
  v.total_files = int(m.files.size());
  // The runtime is not part of total_files, so the missing count can exceed the total: with 10
  // manifest files all pending and a damaged runtime, this gives 10 in total and 11 missing.
  v.missing_files = int(scan.pending.size()) + (runtime_healthy ? 0 : 1);
  v.missing_bytes = scan.pending_bytes + (runtime_healthy ? 0 : m.runtime.size);
  v.extra_files = int(extras);
  v.runtime_healthy = runtime_healthy;
  // Unmanaged files alone make a client unhealthy, even when every manifest file and the runtime
  // are intact.
  v.healthy = scan.pending.empty() && extras == 0 && runtime_healthy;
  return v;
}

// A manifest that names no runtime archive leaves the runtime alone.
bool HasRuntime(const Manifest& m) { return !m.runtime.sha256.empty(); }

}  // namespace

// Trimming and lower-casing come before the check, so " Main " is accepted as "main". Refusing "/"
// and "." matters because the code becomes part of a path, as in the "runtime/" label in
// RepairClient.
core::Result<std::string> NormalizeMaintenanceServerCode(std::string_view code) {
  std::string c = detail::Lower(detail::Trim(code));
  // all_of is true for an empty range, so a blank code needs its own test.
  const bool ok = !c.empty() && std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
  if (!ok) return core::Fail(core::ErrorKind::kInvalidArgument, "invalid server code");
  return c;
}

core::Json ToJson(const ClientVerification& v) {
  return {{"serverCode", v.server_code},       {"releaseId", v.release_id},       {"sequence", v.sequence},
          {"manifestSha256", v.manifest_sha256}, {"totalFiles", v.total_files},   {"missingFiles", v.missing_files},
          {"missingBytes", v.missing_bytes},   {"extraFiles", v.extra_files},     {"runtimeHealthy", v.runtime_healthy},
          {"healthy", v.healthy}};
}

core::Json ToJson(const ClientRepairResult& r) {
  // The cast picks the overload for the base type. Without it the call would resolve to this same
  // function and recurse without end.
  core::Json j = ToJson(static_cast<const ClientVerification&>(r));
  j["downloadedFiles"] = r.downloaded_files;
  j["downloadedBytes"] = r.downloaded_bytes;
  return j;
}

// A failure in any step is returned as an error instead of partial figures; a client that was
// checked and found damaged is a successful result with healthy false.
core::Result<ClientVerification> Service::VerifyClient(std::stop_token stop, std::string_view server_code) const {
  const std::string code = TRY(NormalizeMaintenanceServerCode(server_code));
  const auto start = detail::Clock::now();
  const Manifest manifest = TRY(FetchManifest(stop, code));
  // Read only: leftovers of interrupted runs stay for the next launch or repair to clear.
  const ScanResult scan = TRY(ScanClient(stop, code, manifest, {}, false));
  const auto extras = TRY(CollectManagedExtras(code, manifest));
  // An empty string means the runtime is intact or the manifest names none; other text describes
  // the damage and goes to the log. A check that could not be carried out is an error, not damage.
  const std::string runtime_damage = HasRuntime(manifest) ? TRY(CheckJava(stop, manifest)) : std::string();
  ClientVerification v = Fill(code, manifest, scan, extras.size(), runtime_damage.empty());
  launcherlog::Write(Level::kInfo, "maintenance", "client verification completed",
                     {{"server", code},
                      {"release_id", v.release_id},
                      {"sequence", int64_t(v.sequence)},
                      {"total_files", v.total_files},
                      {"missing_files", v.missing_files},
                      {"missing_bytes", v.missing_bytes},
                      {"extra_files", v.extra_files},
                      {"runtime_healthy", v.runtime_healthy},
                      {"runtime_damage", runtime_damage},
                      {"healthy", v.healthy},
                      {"duration_ms", MillisSince(start)}});
  return v;
}

RepairOutcome Service::RepairClient(std::stop_token stop, std::string_view server_code,
                                    const SyncCallback& on_progress) const {
  // Exits through this helper carry a status and no result. Only the final health check returns
  // figures together with a failure.
  const auto fail = [](core::Error e) { return RepairOutcome{std::nullopt, core::Fail(std::move(e))}; };
  auto code = NormalizeMaintenanceServerCode(server_code);
  if (!code) return fail(code.error());
  const auto start = detail::Clock::now();
  auto manifest = FetchManifest(stop, *code);
  if (!manifest) return fail(manifest.error());
  // The runtime first, as a launch does; its download reports as a run of one file.
  bool runtime_reinstalled = false;
  if (HasRuntime(*manifest)) {
    const std::string runtime_path = "runtime/" + *code;
    auto java = RepairJava(stop, *manifest, [&](const DownloadProgress& p) {
      if (on_progress) on_progress(1, 1, runtime_path, p, p.downloaded_bytes, p.total_bytes);
    });
    if (!java) return fail(java.error());
    runtime_reinstalled = java->reinstalled;
  }
  // This list is what gets downloaded, and it is kept for the download totals at the end.
  auto first = CollectMissingFiles(stop, *code, *manifest);
  if (!first) return fail(first.error());
  if (!first->pending.empty()) {
    if (auto st = SyncFiles(stop, *code, first->pending, first->pending_bytes, on_progress); !st) return fail(st.error());
  }
  if (auto st = CleanManagedDirs(*code, *manifest); !st) return fail(st.error());
  if (auto st = MarkInstalled(*code, *manifest); !st) return fail(st.error());
  // The disk is scanned again because CleanManagedDirs returns success even when it could not
  // remove a file. Only this second look shows what is still missing or unmanaged.
  auto second = CollectMissingFiles(stop, *code, *manifest);
  if (!second) return fail(second.error());
  auto extras = CollectManagedExtras(*code, *manifest);
  if (!extras) return fail(extras.error());

  ClientRepairResult r;
  // The runtime is passed as healthy because a failed RepairJava has already returned above, and a
  // manifest without a runtime counts as healthy. Assigning through the base reference leaves the
  // download fields to be set below.
  static_cast<ClientVerification&>(r) = Fill(*code, *manifest, *second, extras->size(), true);
  // Totals come from the first scan, since the second holds only what is left. Three pending files
  // of 40 bytes together plus a reinstalled runtime of 100 bytes give 4 files and 140 bytes.
  r.downloaded_files = int(first->pending.size()) + (runtime_reinstalled ? 1 : 0);
  r.downloaded_bytes = first->pending_bytes + (runtime_reinstalled ? manifest->runtime.size : 0);
  if (!r.healthy) {
    return {r, core::Fail(core::ErrorKind::kIntegrity,
                          fmt::format("client repair incomplete: {} files require download, {} unmanaged files remain",
                                      r.missing_files, r.extra_files))};
  }
  launcherlog::Write(Level::kInfo, "maintenance", "client repair completed",
                     {{"server", *code},
                      {"release_id", r.release_id},
                      {"sequence", int64_t(r.sequence)},
                      {"downloaded_files", r.downloaded_files},
                      {"downloaded_bytes", r.downloaded_bytes},
                      {"duration_ms", MillisSince(start)}});
  return {r, core::Ok()};
}

}  // namespace launcher
