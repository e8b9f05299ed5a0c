#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = shell::ParseCall(text);
  if (!call) return 0;
  // What the shell does with a call it cannot serve: a failed outcome sent back as a script.
  shell::Bindings none;
  const auto outcome = shell::Invoke(none, *call);
  (void)shell::SettleScript(call->doc, call->id, outcome);
  (void)shell::ScriptLiteral(call->args);
  return 0;
}
