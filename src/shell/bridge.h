// The launcher side of the page bridge (docs/bridge.md). The page posts
// {"id": n, "op": "Name", "args": [...]} and gets each call settled through
// window.__tavrolinSettle(id, ok, value); events reach it through window.__tavrolinEmit(name[, payload]).
//
// Bindings is the table of operations the page may call by name. Typed methods are bound with
// Bind, which decodes the positional JSON arguments and encodes the result:
//
//   shell::Bindings b;
//   b.Bind("GetClientSettings", [&app](std::string code) { return app.GetClientSettings(code); });
//
// A handler may return void, a value convertible to JSON, core::Status or core::Result<T>. Errors
// (and exceptions escaping the handler) reject the page's promise with the error's message.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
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

// The JSON an operation answers with, or its error message.
struct Outcome {
  bool ok = false;
  core::Json value;  // the result when ok, else the message as a JSON string
  static Outcome Success(core::Json v) { return {true, std::move(v)}; }
  static Outcome Failure(std::string_view message) { return {false, core::Json(std::string(message))}; }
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
    if (!r) return Outcome::Failure(r.error().Message());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Outcome::Success(nullptr);
    } else {
      return Outcome::Success(ToJson(std::move(r).value()));
    }
  } else {
    return Outcome::Success(ToJson(std::forward<R>(r)));
  }
}

template <typename Tuple, std::size_t... I>
std::optional<std::string> DecodeArgs(std::string_view op, const core::Json& args, Tuple& out,
                                      std::index_sequence<I...>) {
  std::optional<std::string> error;
  [[maybe_unused]] auto one = [&](auto& slot, std::size_t index) {
    if (error) return;
    try {
      args.at(index).get_to(slot);
    } catch (const std::exception& e) {
      error = fmt::format("{}: argument {} does not fit: {}", op, index + 1, e.what());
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

// One call from the page.
struct Call {
  int64_t id = 0;
  std::string op;
  core::Json args = core::Json::array();
};

// Largest message the page may post; a bigger one is refused without being parsed.
inline constexpr size_t kMaxMessageBytes = 4u << 20;

// Decodes a message posted by the page. Fails when it is not the wire format; a message with a
// usable id but a bad op or args still decodes (so that the call can be rejected).
core::Result<Call> ParseCall(std::string_view text);

// Runs a call against the bindings: an unknown operation, arguments that do not fit and a failure
// escaping the handler all become a failed outcome with a message.
Outcome Invoke(const Bindings& bindings, const Call& call);

// Script settling call `id` in the page.
std::string SettleScript(int64_t id, const Outcome& outcome);
// Script delivering an event to the page's listeners; no payload means the listener gets undefined.
std::string EmitScript(std::string_view name, const std::optional<core::Json>& payload);
// The page-side bridge for a set of operation names (bridge.js with the names filled in).
std::string PageScript(const std::vector<std::string>& op_names);

// JSON text that is also a valid JavaScript expression (invalid UTF-8 replaced).
std::string ScriptLiteral(const core::Json& value);

}  // namespace shell
