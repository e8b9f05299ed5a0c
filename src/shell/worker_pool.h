// The threads that run the page's calls. The pool starts small and adds a thread whenever every
// thread is busy (up to a limit), so a few slow calls never hold up quick ones. Threads live until
// the pool is destroyed; the destructor finishes the tasks already queued.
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

  void Submit(std::function<void()> task);
  // Finishes queued tasks and joins the threads; later submissions are dropped.
  void Stop();
  std::size_t ThreadCount() const;

 private:
  void Loop(std::stop_token stop);

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace shell
