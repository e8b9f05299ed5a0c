// The one way onto the UI thread. GTK may only be touched from the thread that runs its main loop;
// every other thread hands work over with RunOnUI. Work posted while no shell runs (before
// shell::Run or after it stopped) is dropped, and RunOnUISync then answers std::nullopt.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace shell {

// Queues fn to run on the UI thread; returns at once.
void RunOnUI(std::function<void()> fn);

// True on the thread running the shell's main loop.
bool IsUIThread();

// Runs fn on the UI thread and waits for its result; runs it inline on the UI thread itself.
template <typename F, typename R = std::invoke_result_t<F>>
auto RunOnUISync(F&& fn) -> std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> {
  if (IsUIThread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return true;
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<std::conditional_t<std::is_void_v<R>, void, R>>>();
  auto future = promise->get_future();
  // The promise lives only in the task: a dropped task breaks it, which ends the wait below.
  RunOnUI([promise = std::move(promise), f = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return true;
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {  // dropped: the shell is not running
    if constexpr (std::is_void_v<R>) {
      return false;
    } else {
      return std::nullopt;
    }
  }
}

namespace detail {
// Used by shell::Run: binds the queue to the calling thread's main loop, and closes it (pending
// work is dropped, later posts are refused).
void OpenUIQueue();
void CloseUIQueue();
}  // namespace detail

}  // namespace shell
