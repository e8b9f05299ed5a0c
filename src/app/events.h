// Every event the launcher sends to the front end, in one place. An event either carries exactly
// one JSON payload or none; the comment after each name says which.
#pragma once

#include <string_view>

namespace app::events {

inline constexpr std::string_view kSecondInstance = "app:second-instance";            // none
inline constexpr std::string_view kRestoredFromTray = "launcher:restored-from-tray";  // none
inline constexpr std::string_view kSettingsChanged = "launcher:settings-changed";     // LauncherSettings
inline constexpr std::string_view kRepairProgress = "client:repair-progress";         // repair progress object
inline constexpr std::string_view kUpdateProgress = "update:progress";                // update progress object
inline constexpr std::string_view kUpdateStatus = "update:status";                    // string: stage message
inline constexpr std::string_view kUpdateError = "update:error";                      // string: error message
inline constexpr std::string_view kUpdateAvailable = "update:available";              // CheckResult
inline constexpr std::string_view kAuthSuccess = "auth:success";                      // none
inline constexpr std::string_view kAuthLogout = "auth:logout";                        // none, or {"reason": "revoked"}
inline constexpr std::string_view kKeyringWait = "auth:keyring-wait";                 // {"waiting": bool}
inline constexpr std::string_view kLaunchError = "launch:error";                      // string for the user
inline constexpr std::string_view kLaunchCancelled = "launch:cancelled";              // string "Скачивание отменено"
inline constexpr std::string_view kLaunchDone = "launch:done";                        // none
inline constexpr std::string_view kMinecraftStarted = "minecraft:started";            // MinecraftProcessState
inline constexpr std::string_view kMinecraftExited = "minecraft:exited";              // MinecraftProcessState and how it ended
inline constexpr std::string_view kMinecraftConsole = "minecraft:console";            // console batch: new lines of the game's output
// {"server_code", "code", "message"}: the service ended the running game's session for good
inline constexpr std::string_view kGameSessionEnded = "minecraft:session-ended";
inline constexpr std::string_view kProtocolOpen = "protocol:open";                    // OpenRequest
inline constexpr std::string_view kLaunchStage = "launch:stage";                      // stage object
inline constexpr std::string_view kLaunchProgress = "launch:progress";                // progress object

inline constexpr std::string_view kAll[] = {
    kSecondInstance, kRestoredFromTray, kSettingsChanged, kRepairProgress, kUpdateProgress, kUpdateStatus,
    kUpdateError,    kUpdateAvailable, kAuthSuccess,    kAuthLogout,     kLaunchError,    kLaunchCancelled,
    kLaunchDone,     kMinecraftStarted, kMinecraftExited, kProtocolOpen, kLaunchStage,    kLaunchProgress,
    kMinecraftConsole, kKeyringWait,  kGameSessionEnded,
};

}  // namespace app::events
