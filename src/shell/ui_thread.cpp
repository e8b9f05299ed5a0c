#include "shell/ui_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "launcherlog/launcherlog.h"

namespace shell {
namespace {

// GTK has exactly one UI thread per process, so this queue is process-wide by nature.
struct UIQueue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool open = false;
  bool scheduled = false;
  std::thread::id owner;
};

UIQueue& Queue() {
  static UIQueue q;
  return q;
}

// Takes the tasks one at a time: a task that runs a loop of its own (a folder picker) leaves the
// ones behind it to that loop, which dispatches this source again (it may recurse).
gboolean Drain(gpointer) {
  auto& q = Queue();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(q.mu);
      if (q.tasks.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    launcherlog::Recover("ui", [&] { task(); });
  }
}

}  // namespace

void RunOnUI(std::function<void()> fn) {
  auto& q = Queue();
  std::unique_lock lock(q.mu);
  if (!q.open) return;  // fn (and any promise it holds) is released here
  q.tasks.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    lock.unlock();
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, Drain, nullptr, nullptr);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

bool IsUIThread() {
  auto& q = Queue();
  std::lock_guard lock(q.mu);
  return q.open && q.owner == std::this_thread::get_id();
}

namespace detail {

void OpenUIQueue() {
  auto& q = Queue();
  std::lock_guard lock(q.mu);
  q.open = true;
  q.owner = std::this_thread::get_id();
}

void CloseUIQueue() {
  std::deque<std::function<void()>> dropped;
  {
    auto& q = Queue();
    std::lock_guard lock(q.mu);
    q.open = false;
    q.owner = {};
    dropped.swap(q.tasks);
  }
  // Destroyed outside the lock: waiting callers learn that their work will not run.
}

}  // namespace detail
}  // namespace shell
