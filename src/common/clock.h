// The wall clock behind an interface, so tests can move time.
#pragma once

#include <chrono>

namespace mapkeeper {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
};

// The real clock. Thread-safe; lives for the whole process.
Clock* SystemClock();

}  // namespace mapkeeper
