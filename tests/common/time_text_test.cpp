#include "common/time_text.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(TimeText, ReadsUtcTimestampsOnly) {
  EXPECT_EQ(UtcSeconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(UtcSeconds("2026-12-15T20:21:02Z"), 1797366062);
  for (const char* bad : {"", "2026-12-15T20:21:02", "2026-12-15T20:21:02+01:00",
                          "2026-13-15T20:21:02Z", "2026-00-15T20:21:02Z", "2026-12-15t20:21:02Z", "２026-12-15T20:21:02Z"}) {
    EXPECT_EQ(UtcSeconds(bad), std::nullopt) << bad;
  }
}

TEST(TimeText, WritesUtcTimestamps) {
  EXPECT_EQ(UtcRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcRFC3339(1797366062), "2026-12-15T20:21:02Z");
  EXPECT_EQ(UtcSeconds(UtcRFC3339(1797366062)), 1797366062);
}

}  // namespace
}  // namespace mapkeeper
