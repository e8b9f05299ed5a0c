// The launcher side of the page bridge (docs/bridge.md). The page posts
// {"doc": "<document token>", "id": n, "op": "Name", "args": [...]} and gets each call settled through
// window.__tavrolinSettle(doc, id, ok, value); events reach it through
// window.__tavrolinEmit(doc, name[, payload]). The page drops anything addressed to another document,
// so that a result or event meant for a page that has since been reloaded never reaches the new one.
//
// Bindings is the table of operations the page may call by name. Typed methods are bound with
// Bind, which decodes the positional JSON arguments and encodes the result:
//
//   shell::Bindings b;
//   b.Bind("GetClientSettings", [&app](std::string code) { return app.GetClientSettings(code); });
//
// A handler may return void, a value convertible to JSON, core::Status or core::Result<T>. Errors
// reject the page's promise with {message, kind[, code][, retryAfterMs]} (docs/bridge.md); arguments
// that do not fit are rejected in the launcher's own words naming the operation and the argument,
// and an exception escaping a handler rejects with "<op> failed" (its text goes to the log only).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/result.h"

namespace shell {

// The JSON an operation answers with, or the failure the page's promise is rejected with.
struct Outcome {
  bool ok = false;
  // The result when ok; else {"message": text, "kind": core::KindName, "code"?: core::Error::Code,
  // "retryAfterMs"?: the wait a peer asked for}.
  core::Json value;
  static Outcome Success(core::Json v) { return {true, std::move(v)}; }
  static Outcome Failure(const core::Error& error);
  // A failure of the bridge's own (an unknown operation, arguments that do not fit).
  static Outcome Failure(std::string_view message, core::ErrorKind kind = core::ErrorKind::kInvalidArgument);
  // The failure's message ("" for a success).
  std::string Message() const;
};

using Handler = std::function<Outcome(const core::Json& args)>;

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<core::Result<T>> : std::true_type {};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename T>
core::Json ToJson(T&& value) {
  return core::Json(std::forward<T>(value));
}

template <typename R>
Outcome Encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return Outcome::Failure(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Outcome::Success(nullptr);
    } else {
      return Outcome::Success(ToJson(std::move(r).value()));
    }
  } else {
    return Outcome::Success(ToJson(std::forward<R>(r)));
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// What an argument of type T must be, in the words the page sees.
template <typename T>
std::string Expected() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_integral_v<T>) {
    return "a whole number";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, core::Json>) {
    return "a JSON value";
  } else if constexpr (IsOptional<T>::value) {
    return "null or " + Expected<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "a list";
  } else {
    return "an object of the expected shape";
  }
}

// Reads one argument strictly (no number from a boolean, no whole number from a fraction); false
// when it does not fit.
template <typename T>
bool DecodeOne(const core::Json& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    if (!j.is_number_integer()) return false;
    const auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return false;
    out = j.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  } else if constexpr (std::is_same_v<T, core::Json>) {
    out = j;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!DecodeOne(j, v)) return false;
    out = std::move(v);
    return true;
  } else {
    try {
      j.get_to(out);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
}

template <typename Tuple, std::size_t... I>
std::optional<std::string> DecodeArgs(std::string_view op, const core::Json& args, Tuple& out,
                                      std::index_sequence<I...>) {
  std::optional<std::string> error;
  [[maybe_unused]] auto one = [&](auto& slot, std::size_t index) {
    if (error) return;
    using T = std::decay_t<decltype(slot)>;
    if (!DecodeOne(args.at(index), slot)) {
      error = fmt::format("{}: argument {} must be {}", op, index + 1, Expected<T>());
    }
  };
  (one(std::get<I>(out), I), ...);
  return error;
}

}  // namespace detail

class Bindings {
 public:
  // Adds an operation taking the raw argument array.
  void Add(std::string name, Handler handler) { ops_[std::move(name)] = std::move(handler); }

  // Adds a typed operation; see the header comment.
  template <typename F>
  void Bind(std::string name, F fn) {
    using Args = typename detail::Signature<F>::Args;
    static constexpr std::size_t n = std::tuple_size_v<Args>;
    Add(name, [name, fn = std::move(fn)](const core::Json& args) -> Outcome {
      if (!args.is_array() || args.size() != n) {
        return Outcome::Failure(fmt::format("{} takes {} argument{}, got {}", name, n, n == 1 ? "" : "s",
                                            args.is_array() ? args.size() : 0));
      }
      Args decoded{};
      if (auto err = detail::DecodeArgs(name, args, decoded, std::make_index_sequence<n>{})) {
        return Outcome::Failure(*err);
      }
      using R = decltype(std::apply(fn, std::move(decoded)));
      if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(decoded));
        return Outcome::Success(nullptr);
      } else {
        return detail::Encode(std::apply(fn, std::move(decoded)));
      }
    });
  }

  const Handler* Find(std::string_view name) const {
    auto it = ops_.find(std::string(name));
    return it == ops_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Handler> ops_;
};

// The largest message the page may post, in UTF-16 code units as the page counts them (so at most
// three times as many bytes). The page's own bridge refuses larger calls before posting them.
inline constexpr std::size_t kMaxMessageUnits = 1 << 20;
inline constexpr std::size_t kMaxMessageBytes = 3 * kMaxMessageUnits;
// The longest document token a message may carry.
inline constexpr std::size_t kMaxDocumentToken = 64;

// One call from the page.
struct Call {
  std::string doc;  // the token of the document that made the call
  int64_t id = 0;
  std::string op;
  core::Json args = core::Json::array();
  // Set when the message was too large or too deep to decode: the call is answered with this and
  // never run.
  std::optional<core::Error> refused;
};

// Decodes a message posted by the page. Fails when it is not the wire format (an object with a
// document token and an integer id); a message with a usable token and id but a bad op or args
// still decodes (so that the call can be rejected). A message larger than kMaxMessageBytes or
// nested deeper than the JSON limit is not decoded: when it starts the way the page's bridge writes
// every call ({"doc":"…","id":n,"op":"…", …) it comes back as a refused call with that token, id
// and name, else it fails.
core::Result<Call> ParseCall(std::string_view text);

// Runs a call against the bindings: an unknown operation, arguments that do not fit and a failure
// escaping the handler all become a failed outcome with a message.
Outcome Invoke(const Bindings& bindings, const Call& call);

// Script settling call `id` of the document `doc` in the page.
std::string SettleScript(std::string_view doc, int64_t id, const Outcome& outcome);
// Script delivering an event to the listeners of the document `doc`; no payload means the listener
// gets undefined.
std::string EmitScript(std::string_view doc, std::string_view name, const std::optional<core::Json>& payload);
// The page-side bridge for a set of operation names (bridge.js with the names filled in), with the
// settings the page reads as window.tavrolin.config (a JSON object; anything else gives {}).
std::string PageScript(const std::vector<std::string>& op_names, const core::Json& config = core::Json::object());

// JSON text that is also a valid JavaScript expression (invalid UTF-8 replaced).
std::string ScriptLiteral(const core::Json& value);

}  // namespace shell
