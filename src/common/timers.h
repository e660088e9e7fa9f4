// The steady clock and calls made once a delay has passed, behind an
// interface so that tests can move time and make the calls themselves.
// Implementations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/mutex.h"

namespace mapkeeper {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Timers() = default;

  virtual Clock::time_point Now() = 0;
  // Makes "call" once "delay" has passed, on a thread that serves nothing
  // else, so that waiting holds up no other work.
  virtual void RunAfter(Clock::duration delay, std::function<void()> call) = 0;
};

// The real Timers. One thread of its own, started at the first RunAfter(),
// makes the calls in the order of their times; a call must be quick, as
// the next ones wait behind it. Thread-safe. The destructor ends the
// thread; calls not yet due are dropped unmade.
class TimerThread final : public Timers {
 public:
  TimerThread() = default;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;
  ~TimerThread() override;

  Clock::time_point Now() override { return Clock::now(); }
  void RunAfter(Clock::duration delay, std::function<void()> call) override EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_{&mu_};
  std::multimap<Clock::time_point, std::function<void()>> calls_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started under mu_; joined by the destructor, when no RunAfter() can
  // come any more.
  std::thread thread_;
};

}  // namespace mapkeeper
