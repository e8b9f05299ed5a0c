/*
 * Stands in for a real window by logging requests as text and events as name and payload pairs,
 * and hands out copies of both logs. One mutex guards the logs and the preset answers. Logging a
 * maximise does not change what IsMaximised returns; only SetMaximised does. Call is static and
 * uses none of this state.
 */
#include "shell/headless.h"

#include <fmt/format.h>

namespace shell {

void HeadlessShell::Record(std::string op) {
  std::lock_guard lock(mu_);
  ops_.push_back(std::move(op));
}

bool HeadlessShell::IsMaximised() {
  std::lock_guard lock(mu_);
  return maximised_;
}

void HeadlessShell::SetSize(int width, int height) { Record(fmt::format("size {}x{}", width, height)); }

void HeadlessShell::Emit(std::string_view event, std::optional<core::Json> payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::move(payload)});
}

core::Status HeadlessShell::OpenURL(std::string_view url) {
  Record(fmt::format("open-url {}", url));
  return core::Ok();
}

core::Result<std::string> HeadlessShell::ChooseDirectory(std::string_view title, const std::filesystem::path& start) {
  // Record locks and releases mu_ itself, so it has to finish before the lock below: std::mutex is
  // not recursive.
  Record(fmt::format("choose-directory {:?} {}", title, start.string()));
  std::lock_guard lock(mu_);
  return choice_;
}

std::vector<std::string> HeadlessShell::Operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

std::vector<HeadlessShell::Event> HeadlessShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Empties the two logs only; the maximised flag and the folder choice carry over.
void HeadlessShell::Clear() {
  std::lock_guard lock(mu_);
  ops_.clear();
  events_.clear();
}

void HeadlessShell::SetMaximised(bool on) {
  std::lock_guard lock(mu_);
  maximised_ = on;
}

void HeadlessShell::SetDirectoryChoice(core::Result<std::string> choice) {
  std::lock_guard lock(mu_);
  choice_ = std::move(choice);
}

Outcome HeadlessShell::Call(const Bindings& bindings, std::string_view message) {
  // Tests write calls without a document token; the page's bridge always sends one.
  std::string text(message);
  // Text that does not parse, or is not an object, reaches ParseCall unchanged, and a failure
  // there becomes the outcome.
  if (auto msg = core::ParseJson(message); msg && msg->is_object() && !msg->contains("doc")) {
    (*msg)["doc"] = "headless";
    text = msg->dump();
  }
  auto call = ParseCall(text);
  if (!call) return Outcome::Failure(call.error());
  return Invoke(bindings, *call);
}

}  // namespace shell
