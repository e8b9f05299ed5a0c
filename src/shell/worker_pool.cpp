/*
 * Runs queued tasks on up to max_threads_ threads. Submit and Loop share the queue, the idle count
 * and the stop flag under mu_, while tasks and on_drop callbacks run outside it, so they may call
 * Submit themselves.
 */
#include "shell/worker_pool.h"

#include "launcherlog/launcherlog.h"

namespace shell {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task, std::function<void()> on_drop) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      tasks_.push_back({std::move(task), std::move(on_drop)});
      // Compared with the queue length, since a notified thread counts as idle until it wakes:
      // with one idle thread and two queued tasks, a second thread starts.
      if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
      }
      cv_.notify_one();
      return;
    }
  }
  if (on_drop) launcherlog::Recover("bridge", [&] { on_drop(); });
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(tasks_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  for (auto& t : dropped) {
    if (t.on_drop) launcherlog::Recover("bridge", [&] { t.on_drop(); });
  }
  // Joined without mu_ held, because a finishing task must retake it in Loop before its thread can
  // end.
  threads.clear();  // joins
}

std::size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
    --idle_;
    if (tasks_.empty() || stop.stop_requested()) return;
    auto task = std::move(tasks_.front().run);
    tasks_.pop_front();
    lock.unlock();
    launcherlog::Recover("bridge", [&] { task(); });
    lock.lock();
  }
}

}  // namespace shell
