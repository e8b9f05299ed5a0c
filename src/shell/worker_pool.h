// The threads that run the page's calls. The pool starts small and adds a thread whenever every
// thread is busy (up to a limit), so a few slow calls never hold up quick ones. With a limit of one
// it runs its tasks one after another in the order they came. Stop lets the tasks already running
// finish and drops the ones that have not started: each dropped task's `on_drop` runs instead (so
// that a call can still be rejected).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 16);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; after Stop the task is dropped at once (its on_drop runs on the caller's thread).
  void Submit(std::function<void()> task, std::function<void()> on_drop = nullptr);
  // Drops the queued tasks (running their on_drop), waits for the running ones and joins the
  // threads. Never call it from a task of the same pool.
  void Stop();
  // Threads started so far (they live until Stop).
  std::size_t ThreadCount() const;

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> on_drop;
  };
  void Loop(std::stop_token stop);

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace shell
