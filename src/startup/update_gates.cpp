// The start-up gates of the self-update: a process started as the update helper does only that,
// and a canonical start first settles an open update transaction.
#include <cstdio>

#include "launcherlog/launcherlog.h"
#include "startup/startup.h"
#include "updater/updater.h"

namespace startup {

bool UpdateHelperGate(const Inputs& in, const StartContext& ctx, bool bindings) {
  if (bindings) return false;
  auto handled = updater::HandleInternalInvocation(ctx.root, ctx.args, in.update_runtime);
  if (!handled.handled) return false;
  if (!handled.status) launcherlog::Errorf("updater", "launcher update helper failed: {}", handled.status.error());
  return true;
}

bool UpdateRecoveryGate(const Inputs& in, StartContext& ctx, bool bindings) {
  if (bindings || !ctx.canonical) return false;
  auto decision = updater::PrepareStartup(ctx.root, ctx.args, in.update_runtime);
  if (!decision) {
    launcherlog::Errorf("updater", "launcher update startup recovery failed: {}", decision.error());
    const std::string line = "Launcher update recovery error: " + decision.error().Message() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return true;
  }
  if (decision->exit_for_recovery) {
    launcherlog::Infof("updater", "launcher exits for transactional update recovery");
    return true;
  }
  ctx.update_transaction = decision->transaction_id;
  return false;
}

}  // namespace startup
