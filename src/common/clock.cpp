/*
 * Provides the process-wide system clock, one stateless object created on the first call and then
 * shared.
 */
#include "common/clock.h"

namespace mapkeeper {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock* SystemClock() {
  static RealClock clock;
  return &clock;
}

}  // namespace mapkeeper
