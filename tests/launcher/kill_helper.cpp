// The game-client install steps in a process of their own, for the kill test: scan, the bootstrap
// archive when it pays off (mode "bootstrap"), scan again, synchronise, clean the managed
// directories, write the install marker.
//   launcher_kill_helper <data root> <content origin> <manifest.json> bootstrap|sync
#include <fmt/format.h>

#include <cstdio>

#include "core/fileio.h"
#include "launcher/launcher.h"
#include "launcherlog/launcherlog.h"

namespace {

core::Status Install(const launcher::Service& svc, const launcher::Manifest& m, bool bootstrap) {
  const std::string code = m.server_code;
  auto scan = TRY(svc.CollectMissingFiles({}, code, m));
  if (bootstrap && launcher::ShouldUseBootstrap(m, scan.pending, scan.pending_bytes)) {
    if (auto st = svc.EnsureBootstrap({}, code, m, {}); !st && !st.error().Is(launcher::kNoRoomForBootstrap)) {
      return st;
    }
    scan = TRY(svc.CollectMissingFiles({}, code, m));
  }
  RETURN_IF_ERROR(svc.SyncFiles({}, code, scan.pending, scan.pending_bytes));
  RETURN_IF_ERROR(svc.CleanManagedDirs(code, m));
  return svc.WriteInstallMarker(code, m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <data root> <content origin> <manifest.json> bootstrap|sync\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  (void)launcherlog::Init(root);
  auto text = core::ReadFile(argv[3]);
  if (!text) return 3;
  auto manifest = launcher::DecodeManifest(*text);
  if (!manifest) return 3;
  launcher::ServiceOptions o{.content_base = argv[2], .release_public_key = "", .data_root = root};
  o.bootstrap_chunk_size = 64 << 10;
  o.bootstrap_workers = 4;
  o.bootstrap_retry_pause = std::chrono::milliseconds(1);
  o.scan_workers = 2;
  launcher::Service svc(o);
  auto st = Install(svc, *manifest, std::string(argv[4]) == "bootstrap");
  launcherlog::Close();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
