#include "shell/bridge.h"

#include <algorithm>
#include <limits>

#include "launcherlog/launcherlog.h"
#include "shell/assets.h"

namespace shell {

Outcome Outcome::Failure(const core::Error& error) {
  core::Json v = {{"message", error.Message()}, {"kind", std::string(core::KindName(error.Kind()))}};
  if (auto code = error.Code(); !code.empty()) v["code"] = std::string(code);
  if (auto wait = error.RetryAfter()) v["retryAfterMs"] = std::max<int64_t>(0, wait->count());
  return {false, std::move(v)};
}

Outcome Outcome::Failure(std::string_view message, core::ErrorKind kind) {
  return Failure(core::Error(kind, std::string(message)));
}

std::string Outcome::Message() const {
  if (ok) return "";
  if (value.is_string()) return value.get<std::string>();
  if (auto it = value.find("message"); value.is_object() && it != value.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return "";
}

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

core::Result<Call> ParseCall(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("bridge message of {} bytes is over the limit of {}", text.size(), kMaxMessageBytes));
  }
  auto parsed = core::ParseJson(text, {.max_bytes = kMaxMessageBytes});
  if (!parsed) return core::FailWrap("decode bridge message", parsed.error());
  core::Json& msg = *parsed;
  if (!msg.is_object()) return core::Fail(core::ErrorKind::kProtocol, "bridge message is not an object");
  auto id = msg.find("id");
  const auto call_id = id == msg.end() ? std::nullopt : core::IntegerAs<int64_t>(*id);
  if (!call_id) return core::Fail(core::ErrorKind::kProtocol, "bridge message has no call id");
  auto doc = msg.find("doc");
  if (doc == msg.end() || !doc->is_string() || doc->get_ref<const std::string&>().empty() ||
      doc->get_ref<const std::string&>().size() > kMaxDocumentToken) {
    return core::Fail(core::ErrorKind::kProtocol, "bridge message has no document token");
  }
  Call call;
  call.doc = doc->get<std::string>();
  call.id = *call_id;
  if (auto op = msg.find("op"); op != msg.end() && op->is_string()) call.op = op->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end()) {
    call.args = std::move(*args);
  }
  return call;
}

Outcome Invoke(const Bindings& bindings, const Call& call) {
  if (call.op.empty()) return Outcome::Failure("bridge call names no operation");
  const Handler* handler = bindings.Find(call.op);
  if (handler == nullptr) return Outcome::Failure(fmt::format("unknown operation {:?}", call.op));
  if (!call.args.is_array()) return Outcome::Failure(fmt::format("{}: arguments must be a list", call.op));
  try {
    return (*handler)(call.args);
  } catch (const std::exception& e) {
    // A library's text is no message for the page; it goes to the log.
    launcherlog::Errorf("bridge", "operation {} failed: {}", call.op, e.what());
  } catch (...) {
    launcherlog::Errorf("bridge", "operation {} failed", call.op);
  }
  return Outcome::Failure(fmt::format("{} failed", call.op), core::ErrorKind::kOther);
}

std::string ScriptLiteral(const core::Json& value) {
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::string SettleScript(std::string_view doc, int64_t id, const Outcome& outcome) {
  return fmt::format("window.__tavrolinSettle && window.__tavrolinSettle({}, {}, {}, {});",
                     ScriptLiteral(core::Json(std::string(doc))), id, outcome.ok ? "true" : "false",
                     ScriptLiteral(outcome.value));
}

std::string EmitScript(std::string_view doc, std::string_view name, const std::optional<core::Json>& payload) {
  const std::string d = ScriptLiteral(core::Json(std::string(doc)));
  const std::string event = ScriptLiteral(core::Json(std::string(name)));
  if (!payload) return fmt::format("window.__tavrolinEmit && window.__tavrolinEmit({}, {});", d, event);
  return fmt::format("window.__tavrolinEmit && window.__tavrolinEmit({}, {}, {});", d, event, ScriptLiteral(*payload));
}

std::string PageScript(const std::vector<std::string>& op_names) {
  std::string script;
  for (const auto& f : BridgeScriptFiles()) {
    if (f.path == "bridge.js") script = std::string(f.data);
  }
  core::Json names = core::Json::array();
  for (const auto& n : op_names) names.push_back(n);
  auto fill = [&script](std::string_view marker, const std::string& value) {
    if (auto pos = script.find(marker); pos != std::string::npos) script.replace(pos, marker.size(), value);
  };
  fill("__TAVROLIN_OPERATIONS__", ScriptLiteral(names));
  fill("__TAVROLIN_MAX_MESSAGE__", std::to_string(kMaxMessageUnits));
  return script;
}

const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace shell
