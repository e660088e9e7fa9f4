#include "common/timers.h"

namespace mapkeeper {

TimerThread::~TimerThread() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::RunAfter(Clock::duration delay, std::function<void()> call) {
  MutexLock lock(&mu_);
  calls_.emplace(Clock::now() + delay, std::move(call));
  if (!thread_.joinable()) thread_ = std::thread(&TimerThread::Run, this);
  wake_.SignalAll();
}

void TimerThread::Run() {
  mu_.Lock();
  while (!stopping_) {
    if (calls_.empty()) {
      wake_.Wait();
      continue;
    }
    auto first = calls_.begin();
    if (first->first > Clock::now()) {
      // Woken early by a call due sooner, or by the destructor.
      wake_.WaitUntil(first->first);
      continue;
    }
    std::function<void()> call = std::move(first->second);
    calls_.erase(first);
    mu_.Unlock();
    call();
    call = nullptr;  // release what the call holds before taking the lock again
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace mapkeeper
