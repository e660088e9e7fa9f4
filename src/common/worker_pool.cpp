#include "common/worker_pool.h"

namespace mapkeeper {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(&mu_);
  stopping_ = true;
  wake_.SignalAll();
  while (threads_ != 0) all_done_.Wait();
}

void WorkerPool::Submit(std::function<void()> task) {
  MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    wake_.SignalOne();
    return;
  }
  ++threads_;
  std::thread(&WorkerPool::Work, this).detach();
}

bool WorkerPool::WaitForTask() {
  const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
  while (tasks_.empty() && !stopping_) {
    if (!wake_.WaitUntil(deadline)) return !tasks_.empty() || stopping_;
  }
  return true;
}

void WorkerPool::Work() {
  mu_.Lock();
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = WaitForTask();
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    mu_.Unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock again
    mu_.Lock();
  }
  if (--threads_ == 0) all_done_.SignalAll();
  mu_.Unlock();
}

}  // namespace mapkeeper
