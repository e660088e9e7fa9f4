#include "common/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;

TEST(TimerThread, ACallDueSoonerIsNotHeldBehindALaterOne) {
  TimerThread timers;
  std::atomic<bool> late_made{false};
  timers.RunAfter(1h, [&] { late_made = true; });
  // The thread now waits for the call an hour away; this one comes first.
  std::promise<void> made;
  timers.RunAfter(0s, [&] { made.set_value(); });
  made.get_future().wait();
  EXPECT_FALSE(late_made);
}

TEST(TimerThread, CallsNotYetDueAreDroppedAtTheEnd) {
  auto held = std::make_shared<int>(0);
  {
    TimerThread timers;
    timers.RunAfter(1h, [held] { ++*held; });
    std::promise<void> made;
    timers.RunAfter(0s, [&] { made.set_value(); });
    made.get_future().wait();
  }                                // ends without waiting for the hour
  EXPECT_EQ(held.use_count(), 1);  // the call was destroyed, unmade
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace mapkeeper
