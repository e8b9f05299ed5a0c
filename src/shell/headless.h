// A shell without a window, for unit tests of code that drives the shell: it records window
// operations and emitted events, answers the folder picker and IsMaximised from fields the test
// sets, and can run page calls against a Bindings table the way the real shell does.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/context.h"

namespace shell {

class HeadlessShell final : public Context {
 public:
  struct Event {
    std::string name;
    std::optional<core::Json> payload;
  };

  void Show() override { Record("show"); }
  void Hide() override { Record("hide"); }
  void Minimise() override { Record("minimise"); }
  void Unminimise() override { Record("unminimise"); }
  void Maximise() override { Record("maximise"); }
  void Unmaximise() override { Record("unmaximise"); }
  bool IsMaximised() override;
  void SetSize(int width, int height) override;
  void Centre() override { Record("centre"); }
  void SetAlwaysOnTop(bool on) override { Record(on ? "always-on-top on" : "always-on-top off"); }
  void Quit() override { Record("quit"); }
  void Emit(std::string_view event, std::optional<core::Json> payload = std::nullopt) override;
  core::Status OpenURL(std::string_view url) override;
  core::Result<std::string> ChooseDirectory(std::string_view title, const std::filesystem::path& start) override;

  // What happened so far, in order ("show", "size 1010x650", "open-url https://…", ...).
  std::vector<std::string> Operations() const;
  std::vector<Event> Events() const;
  void Clear();

  void SetMaximised(bool on);
  // The folder picker's next answer.
  void SetDirectoryChoice(core::Result<std::string> choice);

  // Runs one message the page would post; returns what the page's promise would settle with.
  static Outcome Call(const Bindings& bindings, std::string_view message);

 private:
  void Record(std::string op);

  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<Event> events_;
  bool maximised_ = false;
  core::Result<std::string> choice_ = std::string();
};

}  // namespace shell
