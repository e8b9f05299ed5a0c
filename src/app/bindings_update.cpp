// The self-update operations of the application object: the update check, the download and the
// workflow that downloads, stages the transaction and quits so that the helper can take over.
#include <fmt/format.h>

#include "app/app.h"
#include "app/events.h"
#include "core/cancel.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"
#include "trust/trust.h"

namespace app {

namespace {
constexpr std::string_view kComponentUpdater = "updater";

// The steps of an update as the start-up card shows them: the stage, its code and its sentence.
struct UpdateStep {
  std::string_view stage;
  std::string_view code;
  std::string_view message;
};
constexpr UpdateStep kDownloading{"downloading", "update.stage.downloading", "Скачиваем обновление..."};
constexpr UpdateStep kVerifying{"verifying", "update.stage.verifying", "Проверяем файл обновления..."};
constexpr UpdateStep kInstalling{"installing", "update.stage.installing", "Применяем обновление..."};
constexpr UpdateStep kRestarting{"restarting", "update.stage.restarting", "Перезапускаем лаунчер..."};

// The code of a failed update: what went wrong where the page can say it in its own words, else the
// step that failed ("update.error.check", ".download", ".apply").
std::string UpdateErrorCode(std::string_view step, const core::Error& e) {
  if (e.Is(trust::kVerificationFailed) || e.Is(trust::kInvalidSignatureSize)) return "update.error.signature";
  if (e.Is(core::ErrorKind::kIntegrity)) return "update.error.integrity";
  if (e.Is(core::ErrorKind::kTemporaryNetwork) || e.Is(core::ErrorKind::kTimeout) ||
      e.Is(core::ErrorKind::kUnavailable)) {
    return "update.error.network";
  }
  if (e.Is(core::ErrorKind::kPermission)) return "update.error.permission";
  return fmt::format("update.error.{}", step);
}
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

core::Result<updater::CheckResult> App::CheckLauncherUpdate() {
  auto r = Updater().Check(update_stop_.get_token(), /*for_page=*/true);
  std::lock_guard lock(offer_mu_);
  if (r && r->UpdateAvailable && !r->ManagedElsewhere) {
    offered_ = *r;  // what ApplyLauncherUpdate will install, and nothing else
  } else {
    offered_.reset();
  }
  return r;
}

core::Result<updater::DownloadResult> App::DownloadLauncherUpdate(std::string_view url, std::string_view sha256) {
  return Updater().DownloadWithProgress(url, sha256, nullptr, update_stop_.get_token());
}

void App::EmitUpdateProgress(std::string_view stage, std::string_view code, std::string_view message,
                             int64_t downloaded, int64_t total, double progress, double speed) {
  Emit(events::kUpdateStatus, core::Json(std::string(message)));
  core::Json p = core::Json::object();
  p["stage"] = std::string(stage);
  p["code"] = std::string(code);
  p["message"] = std::string(message);
  p["progress"] = progress;
  p["downloaded_bytes"] = downloaded;
  p["total_bytes"] = total;
  p["speed_bps"] = speed;
  Emit(events::kUpdateProgress, std::move(p));
}

core::Result<updater::CheckResult> App::OfferToInstall(std::string_view url, std::string_view sha256) {
  auto matches = [&](const updater::CheckResult& offer) {
    return (core::IsBlank(url) || url == offer.URL) &&
           (core::IsBlank(sha256) || core::Lower(core::Trim(sha256)) == core::Lower(offer.SHA256));
  };
  {
    std::lock_guard lock(offer_mu_);
    if (offered_ && matches(*offered_)) return *offered_;
  }
  // Nothing offered to the page yet (or something else): ask now, and take only what is offered.
  auto fresh = TRY(Updater().Check(update_stop_.get_token()));
  if (!fresh.UpdateAvailable) return core::Fail(core::ErrorKind::kNotFound, "no launcher update is available");
  if (!matches(fresh)) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "requested update does not match the signed release on offer");
  }
  return fresh;
}

core::Status App::ApplyLauncherUpdate(std::string_view url, std::string_view sha256) {
  launcherlog::Write(launcherlog::Level::kInfo, kComponentUpdater, "launcher update workflow started",
                     {{"url", launcherlog::SafeURL(url)}, {"sha256", std::string(sha256)}});
  if (update_running_.exchange(true)) {
    return core::Fail(core::ErrorKind::kExists, "launcher update already in progress");
  }
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{update_running_};
  auto failed = [&](std::string_view what, const core::Error& e, const updater::CheckResult* offer) {
    launcherlog::Errorf(kComponentUpdater, "launcher update workflow {} failed: {}", what, e);
    Emit(events::kUpdateError, core::Json{{"message", e.Message()},
                                          {"code", UpdateErrorCode(what, e)},
                                          {"kind", std::string(core::KindName(e.Kind()))}});
    // The release waits a while before it is offered again, so that a failure that repeats does
    // not meet the player at every start.
    if (offer) {
      if (auto st = Updater().RecordFailedUpdate(*offer, e); !st) {
        launcherlog::Warnf(kComponentUpdater, "record failed launcher update failed: {}", st.error());
      }
    }
    return core::Fail(e);
  };
  auto offer = OfferToInstall(url, sha256);
  if (!offer) return failed("check", offer.error(), nullptr);
  EmitUpdateProgress(kDownloading.stage, kDownloading.code, kDownloading.message, 0, 0, 0, 0);
  auto result = Updater().DownloadOffered(*offer, [this](const updater::DownloadProgress& p) {
    core::Json payload = core::Json::object();
    payload["stage"] = std::string(kDownloading.stage);
    payload["code"] = std::string(kDownloading.code);
    payload["message"] = std::string(kDownloading.message);
    payload["progress"] = p.Progress;
    payload["downloaded_bytes"] = p.DownloadedBytes;
    payload["total_bytes"] = p.TotalBytes;
    payload["speed_bps"] = p.SpeedBps;
    Emit(events::kUpdateProgress, std::move(payload));
  }, update_stop_.get_token());
  if (!result) return failed("download", result.error(), &*offer);
  EmitUpdateProgress(kVerifying.stage, kVerifying.code, kVerifying.message, 0, 0, 100, 0);
  EmitUpdateProgress(kInstalling.stage, kInstalling.code, kInstalling.message, 0, 0, 100, 0);
  if (auto st = Updater().Apply(&*result); !st) {
    launcherlog::Errorf(kComponentUpdater, "launcher update workflow apply failed path={} error={}", result->FilePath,
                        st.error());
    return failed("apply", st.error(), &*offer);
  }
  EmitUpdateProgress(kRestarting.stage, kRestarting.code, kRestarting.message, 0, 0, 100, 0);
  if (before_restart_) before_restart_();
  launcherlog::Infof(kComponentUpdater, "launcher transactional update prepared; launcher is quitting for replacement");
  ForceQuit();
  return core::Ok();
}

void App::SetPendingUpdateTransaction(std::string id) {
  std::lock_guard lock(pending_update_mu_);
  pending_update_ = std::move(id);
}

void App::ConfirmLauncherHealth() {
  page_ready_ = true;
  std::lock_guard lock(pending_update_mu_);
  if (pending_update_.empty()) return;
  if (auto st = updater::MarkHealthy(root_, pending_update_, &update_commit_, Updater().runtime()); !st) {
    launcherlog::Errorf(kComponentUpdater, "launcher update health confirmation failed transaction={} error={}",
                        pending_update_, st.error());
    return;
  }
  launcherlog::Infof(kComponentUpdater, "launcher update health confirmation completed transaction={}", pending_update_);
  pending_update_.clear();  // confirmed once; a reload of the page has nothing more to confirm
}

void App::StartUpdateWatch() {
  if (update_watch_.joinable()) return;
  update_watch_ = std::jthread([this](std::stop_token stop) {
    launcherlog::Recover("update-watch", [&] {
      auto wait = deps_.update_watch_delay;
      while (core::SleepFor(stop, wait)) {
        wait = deps_.update_watch_interval;
        WatchForUpdate(stop);
      }
    });
  });
}

void App::WatchForUpdate(std::stop_token stop) {
  std::stop_callback quit(stop, [this] { update_stop_.request_stop(); });
  auto r = Updater().Check(update_stop_.get_token());
  if (!r) {
    launcherlog::Warnf(kComponentUpdater, "launcher background update check failed: {}", r.error());
    return;
  }
  if (!r->UpdateAvailable || r->ManagedElsewhere) return;
  if (page_ready_) {
    Emit(events::kUpdateAvailable, updater::ToJson(*r));  // the page tells the player
    return;
  }
  // The page never got past its own update check: it cannot install anything, so the launcher does,
  // unless the player is playing or another update, launch or client check runs.
  {
    std::lock_guard lock(launch_mu_);
    if (launch_active_ || minecraft_running_) return;
  }
  if (GameRunningElsewhere()) return;
  launcherlog::Infof(kComponentUpdater, "the page did not get past its update check; installing launcher {} in the "
                     "background", r->LatestVersion);
  {
    std::lock_guard lock(offer_mu_);
    offered_ = *r;
  }
  (void)ApplyLauncherUpdate(r->URL, r->SHA256);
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
  // The page's boot got past its update check: the launcher works (this confirms a fresh update).
  b.Bind("ConfirmLauncherHealth", [&app]() -> core::Status {
    app.ConfirmLauncherHealth();
    return core::Ok();
  });
}

}  // namespace app
