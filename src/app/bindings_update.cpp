// The self-update operations of the application object: the update check, the download and the
// workflow that downloads, stages the transaction and quits so that the helper can take over.
#include "app/app.h"
#include "app/events.h"
#include "launcherlog/launcherlog.h"

namespace app {

namespace {
constexpr std::string_view kComponentUpdater = "updater";
constexpr std::string_view kDownloading = "Скачиваем обновление...";
}  // namespace

updater::Service& App::Updater() {
  std::lock_guard lock(updater_mu_);
  if (!updater_) {
    updater::Options options;
    if (deps_.updater_options) {
      options = deps_.updater_options(root_);
    } else {
      update_stack_ = std::make_unique<api::Stack>(api::DefaultStackOptions(nullptr));
      options = updater::DefaultOptions(root_, *update_stack_);
      options.content_base = hosts_.content;
    }
    updater_ = std::make_unique<updater::Service>(std::move(options));
  }
  return *updater_;
}

core::Result<updater::CheckResult> App::CheckLauncherUpdate() { return Updater().Check(update_stop_.get_token()); }

core::Result<updater::DownloadResult> App::DownloadLauncherUpdate(std::string_view url, std::string_view sha256) {
  return Updater().DownloadWithProgress(url, sha256, nullptr, update_stop_.get_token());
}

void App::EmitUpdateProgress(std::string_view stage, std::string_view message, int64_t downloaded, int64_t total,
                             double progress, double speed) {
  Emit(events::kUpdateStatus, core::Json(std::string(message)));
  core::Json p = core::Json::object();
  p["stage"] = std::string(stage);
  p["message"] = std::string(message);
  p["progress"] = progress;
  p["downloaded_bytes"] = downloaded;
  p["total_bytes"] = total;
  p["speed_bps"] = speed;
  Emit(events::kUpdateProgress, std::move(p));
}

core::Status App::ApplyLauncherUpdate(std::string_view url, std::string_view sha256) {
  launcherlog::Write(launcherlog::Level::kInfo, kComponentUpdater, "launcher update workflow started",
                     {{"url", launcherlog::SafeURL(url)}, {"sha256", std::string(sha256)}});
  EmitUpdateProgress("downloading", kDownloading, 0, 0, 0, 0);
  auto result = Updater().DownloadLatestWithProgress([this](const updater::DownloadProgress& p) {
    core::Json payload = core::Json::object();
    payload["stage"] = "downloading";
    payload["message"] = std::string(kDownloading);
    payload["progress"] = p.Progress;
    payload["downloaded_bytes"] = p.DownloadedBytes;
    payload["total_bytes"] = p.TotalBytes;
    payload["speed_bps"] = p.SpeedBps;
    Emit(events::kUpdateProgress, std::move(payload));
  }, update_stop_.get_token());
  if (!result) {
    launcherlog::Errorf(kComponentUpdater, "launcher update workflow download failed: {}", result.error());
    Emit(events::kUpdateError, core::Json(result.error().Message()));
    return core::Fail(result.error());
  }
  EmitUpdateProgress("verifying", "Проверяем файл обновления...", 0, 0, 100, 0);
  EmitUpdateProgress("installing", "Применяем обновление...", 0, 0, 100, 0);
  if (auto st = Updater().Apply(&*result); !st) {
    launcherlog::Errorf(kComponentUpdater, "launcher update workflow apply failed path={} error={}", result->FilePath,
                        st.error());
    Emit(events::kUpdateError, core::Json(st.error().Message()));
    return st;
  }
  EmitUpdateProgress("restarting", "Перезапускаем лаунчер...", 0, 0, 100, 0);
  if (before_restart_) before_restart_();
  launcherlog::Infof(kComponentUpdater, "launcher transactional update prepared; launcher is quitting for replacement");
  ForceQuit();
  return core::Ok();
}

void App::SetPendingUpdateTransaction(std::string id) {
  std::lock_guard lock(pending_update_mu_);
  pending_update_ = std::move(id);
}

void App::ConfirmUpdateHealth() {
  std::lock_guard lock(pending_update_mu_);
  if (pending_update_.empty()) return;
  if (auto st = updater::MarkHealthy(root_, pending_update_, &update_commit_, Updater().runtime()); !st) {
    launcherlog::Errorf(kComponentUpdater, "launcher update health confirmation failed transaction={} error={}",
                        pending_update_, st.error());
  } else {
    launcherlog::Infof(kComponentUpdater, "launcher update health confirmation completed transaction={}",
                       pending_update_);
  }
}

void BindUpdate(shell::Bindings& b, App& app) {
  b.Bind("CheckLauncherUpdate", [&app]() -> core::Result<core::Json> {
    auto r = TRY(app.CheckLauncherUpdate());
    return updater::ToJson(r);
  });
  b.Bind("DownloadLauncherUpdate", [&app](std::string url, std::string sha256) -> core::Result<core::Json> {
    auto r = TRY(app.DownloadLauncherUpdate(url, sha256));
    return updater::ToJson(r);
  });
  b.Bind("ApplyLauncherUpdate",
         [&app](std::string url, std::string sha256) { return app.ApplyLauncherUpdate(url, sha256); });
}

}  // namespace app
