#include "common/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;

TEST(Log, LongMessagesAreCutWithANote) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {std::string(kMaxLogMessage, 'x'), std::string(kMaxLogMessage, 'x')},
      {std::string(kMaxLogMessage + 1, 'x'),
       std::string(kMaxLogMessage, 'x') + "... [1 bytes dropped]"},
      {std::string(1 << 20, 'x'), std::string(kMaxLogMessage, 'x') + "... [" +
                                      std::to_string((1 << 20) - kMaxLogMessage) +
                                      " bytes dropped]"},
      // A character across the cut goes whole.
      {std::string(kMaxLogMessage - 1, 'x') + euro,
       std::string(kMaxLogMessage - 1, 'x') + "... [3 bytes dropped]"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Log(c.message);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], c.logged) << c.message.size();
  }
}

TEST(LogRateLimiter, OneLinePerIntervalCountingTheEventsBetween) {
  LogRateLimiter limiter(10s);
  const std::chrono::steady_clock::time_point start;
  EXPECT_EQ(limiter.Flush(start), 0u);  // nothing to tell
  EXPECT_EQ(limiter.Count(start), 1u);  // the first event is told at once
  EXPECT_EQ(limiter.Count(start), 0u);
  EXPECT_EQ(limiter.Count(start + 9s), 0u);
  EXPECT_EQ(limiter.Count(start + 9999ms), 0u);
  EXPECT_EQ(limiter.Count(start + 10s), 4u);  // three held back, and this one
  EXPECT_EQ(limiter.Count(start + 15s), 0u);
  EXPECT_EQ(limiter.Count(start + 1h), 2u);
  EXPECT_EQ(limiter.Count(start + 1h), 0u);
}

TEST(LogRateLimiter, FlushTellsWhatABurstLeftOnceTheIntervalHasPassed) {
  LogRateLimiter limiter(10s);
  const std::chrono::steady_clock::time_point start;
  EXPECT_EQ(limiter.Count(start), 1u);
  EXPECT_FALSE(limiter.holding());
  EXPECT_EQ(limiter.Count(start + 1s), 0u);
  EXPECT_EQ(limiter.Count(start + 2s), 0u);
  EXPECT_TRUE(limiter.holding());
  EXPECT_EQ(limiter.Flush(start + 9s), 0u);  // too soon
  EXPECT_TRUE(limiter.holding());
  EXPECT_EQ(limiter.Flush(start + 10s), 2u);
  EXPECT_FALSE(limiter.holding());
  EXPECT_EQ(limiter.Flush(start + 1h), 0u);  // told already
  // The flushed line counts as the last: the next event waits for it.
  EXPECT_EQ(limiter.Count(start + 15s), 0u);
  EXPECT_EQ(limiter.Flush(start + 20s), 1u);
}

}  // namespace
}  // namespace mapkeeper
