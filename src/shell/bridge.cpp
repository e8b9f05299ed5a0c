/*
 * Carries one page call from posted text to the script that answers it. ParseCall turns the text
 * into a Call, Invoke looks its operation up in the Bindings and reduces whatever happens to an
 * Outcome, and SettleScript writes that Outcome as JavaScript addressed to the calling document.
 * EmitScript does the same for events, and PageScript prepares the page's half from the embedded
 * template. The functions keep no state between calls, so the document token and id inside the
 * Call are what tie an answer to its question.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <limits>

#include "launcherlog/launcherlog.h"
#include "shell/assets.h"

namespace shell {

Outcome Outcome::Failure(const core::Error& error) {
  // Each inner pair starts with a string, so the JSON library builds an object here rather than a
  // list of lists.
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

// The map iterates in key order, so the names come out sorted whatever order they were bound in.
std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

namespace {

// Reads `"<key>":` at the front of text.
bool TakeKey(std::string_view& text, std::string_view key) {
  // The match is byte for byte with no whitespace allowed, and text is left untouched on a
  // mismatch.
  const std::string prefix = fmt::format("\"{}\":", key);
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Reads a string of plain characters (no escapes) of at most `limit` bytes at the front of text.
std::optional<std::string> TakePlainString(std::string_view& text, std::size_t limit) {
  if (!text.starts_with('"')) return std::nullopt;
  // The window holds the opening quote, limit bytes and the closing quote: with a limit of 64 it
  // is 66 bytes and the closing quote sits at index 65 at the latest. Stopping at a backslash too
  // makes a string with an escape fail, as does an empty one.
  const auto end = text.substr(0, limit + 2).find_first_of("\"\\", 1);
  if (end == std::string_view::npos || text[end] != '"' || end == 1 || end - 1 > limit) return std::nullopt;
  std::string out(text.substr(1, end - 1));
  if (std::ranges::any_of(out, [](unsigned char c) { return c < 0x20; })) return std::nullopt;
  text.remove_prefix(end + 1);
  return out;
}

// The token, id and name of a message too large or too deep to decode, read from the front of it
// as the page's bridge writes every call. Nothing of the rest is read.
std::optional<Call> ReadRefusedCall(std::string_view text, std::string_view why) {
  if (!text.starts_with('{')) return std::nullopt;
  text.remove_prefix(1);
  Call call;
  auto doc = TakeKey(text, "doc") ? TakePlainString(text, kMaxDocumentToken) : std::nullopt;
  if (!doc || !text.starts_with(',')) return std::nullopt;
  text.remove_prefix(1);
  if (!TakeKey(text, "id")) return std::nullopt;
  const auto digits = text.substr(0, text.find_first_not_of("0123456789"));
  // Eighteen digits always fit in int64_t, so stoll below cannot throw. A leading zero is refused,
  // as in JSON: "0" passes, "07" does not.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  text.remove_prefix(digits.size());
  if (!text.starts_with(',') && !text.starts_with('}')) return std::nullopt;
  call.doc = std::move(*doc);
  call.id = std::stoll(std::string(digits));
  std::string name = "bridge call";
  // The operation name is optional: without a readable one the call keeps an empty op and can
  // still be answered by its id.
  if (text.starts_with(',')) {
    std::string_view rest = text.substr(1);
    if (TakeKey(rest, "op")) {
      if (auto op = TakePlainString(rest, 128)) {
        call.op = std::move(*op);
        name = call.op;
      }
    }
  }
  call.refused = core::Error(core::ErrorKind::kInvalidArgument, fmt::format("{}: {}", name, why));
  return call;
}

}  // namespace

core::Result<Call> ParseCall(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    if (auto call = ReadRefusedCall(text, "the call is too large")) return std::move(*call);
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("bridge message of {} bytes is over the limit of {}", text.size(), kMaxMessageBytes));
  }
  // Depth is measured on the raw text, before the parser builds any nested values from it.
  if (core::JsonNestingDepth(text, core::kJsonMaxDepth) > core::kJsonMaxDepth) {
    if (auto call = ReadRefusedCall(text, "the call is nested too deeply")) return std::move(*call);
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("bridge message is nested deeper than {} levels", core::kJsonMaxDepth));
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
  // An op that is not a string leaves call.op empty, and args of the wrong type are kept as they
  // came; Invoke rejects both with a message under this id. Missing args stay the default empty
  // list.
  if (auto op = msg.find("op"); op != msg.end() && op->is_string()) call.op = op->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end()) {
    call.args = std::move(*args);
  }
  return call;
}

Outcome Invoke(const Bindings& bindings, const Call& call) {
  // This must come first: a refused call may carry a valid op and has the default empty args, so
  // an operation without arguments would otherwise run.
  if (call.refused) return Outcome::Failure(*call.refused);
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
  // The call itself was well formed, so the kind is kOther instead of the default
  // kInvalidArgument.
  return Outcome::Failure(fmt::format("{} failed", call.op), core::ErrorKind::kOther);
}

std::string ScriptLiteral(const core::Json& value) {
  // With the default error handler, dump would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::string SettleScript(std::string_view doc, int64_t id, const Outcome& outcome) {
  // The guard makes the script do nothing in a document without the bridge. A success with null
  // for call 7 of "a1" ends in __tavrolinSettle("a1", 7, true, null).
  return fmt::format("window.__tavrolinSettle && window.__tavrolinSettle({}, {}, {}, {});",
                     ScriptLiteral(core::Json(std::string(doc))), id, outcome.ok ? "true" : "false",
                     ScriptLiteral(outcome.value));
}

std::string EmitScript(std::string_view doc, std::string_view name, const std::optional<core::Json>& payload) {
  const std::string d = ScriptLiteral(core::Json(std::string(doc)));
  const std::string event = ScriptLiteral(core::Json(std::string(name)));
  // Only an absent payload drops the third argument; a payload holding JSON null is passed on as
  // null.
  if (!payload) return fmt::format("window.__tavrolinEmit && window.__tavrolinEmit({}, {});", d, event);
  return fmt::format("window.__tavrolinEmit && window.__tavrolinEmit({}, {}, {});", d, event, ScriptLiteral(*payload));
}

std::string PageScript(const std::vector<std::string>& op_names, const core::Json& config) {
  std::string script;
  for (const auto& f : BridgeScriptFiles()) {
    if (f.path == "bridge.js") script = std::string(f.data);
  }
  core::Json names = core::Json::array();
  for (const auto& n : op_names) names.push_back(n);
  // Replaces the first occurrence only and skips a marker that is not found, as happens for all of
  // them when the table has no bridge.js.
  auto fill = [&script](std::string_view marker, const std::string& value) {
    if (auto pos = script.find(marker); pos != std::string::npos) script.replace(pos, marker.size(), value);
  };
  fill("__TAVROLIN_OPERATIONS__", ScriptLiteral(names));
  fill("__TAVROLIN_MAX_MESSAGE__", std::to_string(kMaxMessageUnits));
  fill("__TAVROLIN_MAX_DEPTH__", std::to_string(core::kJsonMaxDepth));
  // Filled last, so config text that happens to contain another marker is not substituted into.
  fill("__TAVROLIN_CONFIG__", ScriptLiteral(config.is_object() ? config : core::Json::object()));
  return script;
}

const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view path) {
  // The query goes before the slashes and the empty test, so "/?x=1" becomes index.html and
  // "/assets/index.js?v=2" becomes "assets/index.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : files) {
    // Points into the caller's table, so it is valid only as long as that table is.
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace shell
