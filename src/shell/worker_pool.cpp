#include "shell/worker_pool.h"

#include "launcherlog/launcherlog.h"

namespace shell {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  tasks_.push_back(std::move(task));
  if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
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
    if (tasks_.empty()) return;  // stop requested and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    launcherlog::Recover("bridge", [&] { task(); });
    lock.lock();
  }
}

}  // namespace shell
