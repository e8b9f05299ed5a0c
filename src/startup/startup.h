// The start-up sequence of the launcher process: decides the run mode, resolves the data root,
// publishes the runtime environment, opens the log, writes the start record and hands the main
// thread to the desktop shell until the application quits. main() only gathers the process facts
// and the shell hand-over and calls Run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "deviceidentity/deviceidentity.h"
#include "updater/updater.h"
#include "protocol/protocol.h"
#include "singleinstance/singleinstance.h"

namespace startup {

// What the start-up sequence learned, handed to the application and the shell.
struct StartContext {
  std::filesystem::path root;
  bool development = false;
  bool canonical = true;
  std::vector<std::string> args;  // without the program name
  std::filesystem::path webview_data_dir;
  // The process's device identity (owned by the caller of Run); it signs service requests.
  deviceidentity::Service* device = nullptr;
  // The update transaction whose health this start confirms once the page has loaded.
  std::string update_transaction;
  // A tavrolin:// link among the arguments, for the application to queue.
  std::optional<protocol::OpenRequest> protocol_request;
  // The single-instance guard while this process is the primary (null in development runs);
  // the application binds its command handler to it.
  singleinstance::Guard* instance_guard = nullptr;
  // The restart hook: releases the guard before the launcher starts another copy of itself.
  std::function<void()> before_restart;
};

struct Inputs {
  deviceidentity::Service* device = nullptr;  // lives for the whole process
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // NAME=VALUE
  // Lookups that may fail; the sequence logs the failure and goes on with an empty value.
  std::function<core::Result<std::filesystem::path>()> executable_path;
  std::function<core::Result<std::filesystem::path>()> working_dir;
  // Creates the application object (and applies a protocol link found among the arguments).
  std::function<core::Status(const StartContext&)> create_app;
  // Runs the desktop shell; returns when the application has quit.
  std::function<core::Status(const StartContext&)> run_shell;
  // Ends the application object once the shell has returned, while the log is still open, so that
  // what it records on its way out (stopping tasks, saving state) reaches the log file.
  std::function<void()> destroy_app;
  // Process facts of the self-update gates (tests fake the executable and shorten the waits).
  updater::Runtime update_runtime;
};

// Runs the whole sequence; the return value is the process exit status (always 0: every failure
// is reported on standard error or in the log).
int Run(const Inputs& inputs);

// Self-update gates; each returns true when the process must end here.
bool UpdateHelperGate(const Inputs& in, const StartContext& ctx, bool bindings);
bool UpdateRecoveryGate(const Inputs& in, StartContext& ctx, bool bindings);

// Sets the variable when it is unset or blank after trimming.
void setDefaultEnvironment(const std::string& name, const std::string& value);
// TAVROLIN_DATA_ROOT, and in development runs the loopback defaults of the service hosts.
void configureRuntimeEnvironment(bool development, const std::filesystem::path& root);
// Initialises the device identity with the machine identifier; failures are logged and the
// launcher goes on without one.
void configureDeviceIdentity(const std::filesystem::path& root, deviceidentity::Service& device);

// Whether this process is the installed launcher of the root (true in development runs without a
// check); nullopt when the check failed and the process must end.
std::optional<bool> canonicalGate(bool development, const std::filesystem::path& root);

// One launcher per root, hand-over of a downloaded copy to the installed one, link registration.
// `end` tells the caller to end the process; `guard` is set while this process is the primary.
struct InstanceGateOutcome {
  bool end = false;
  std::unique_ptr<singleinstance::Guard> guard;
};
InstanceGateOutcome instanceGate(const std::filesystem::path& root, bool canonical,
                                 const std::optional<protocol::OpenRequest>& link,
                                 const singleinstance::Timing& timing = {});

}  // namespace startup
