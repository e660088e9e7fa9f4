#include "common/timers.h"

namespace mapkeeper {

TimerThread::~TimerThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::RunAfter(Clock::duration delay, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.emplace(Clock::now() + delay, std::move(call));
  if (!thread_.joinable()) thread_ = std::thread(&TimerThread::Run, this);
  wake_.notify_all();
}

void TimerThread::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (calls_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = calls_.begin();
    if (first->first > Clock::now()) {
      // Woken early by a call due sooner, or by the destructor.
      wake_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> call = std::move(first->second);
    calls_.erase(first);
    lock.unlock();
    call();
    call = nullptr;  // release what the call holds before taking the lock again
    lock.lock();
  }
}

}  // namespace mapkeeper
