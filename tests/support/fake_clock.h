// A clock that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace mapkeeper::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_.load(); }
  void Advance(std::chrono::system_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1718000000))};
};

}  // namespace mapkeeper::testing
