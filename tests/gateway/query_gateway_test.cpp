/*
 * Checks the text QueryLogLine makes of a finished request, comparing whole lines so that wording,
 * order and punctuation are all fixed.
 */
#include "gateway/query_gateway.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(QueryLogLine, WhoAskedWhatAndHowItEnded) {
  using std::chrono::milliseconds;
  struct Case {
    // Rows name just the members they need and the others keep their defaults. Designated
    // initializers have to follow the order in which QueryRecord declares its members.
    QueryRecord record;
    const char* line;
  };
  // Durations are printed in seconds with three decimals: 1250 ms gives 1.250 s, 3 ms gives 0.003
  // s. The row that sets no status reads "no answer" and has no byte count, an empty client
  // becomes "an unknown address", and a non-empty end follows after a comma.
  const Case cases[] = {
      {{.program = "interpreter",
        .client = "203.0.113.7",
        .status = 200,
        .bytes = 5120,
        .duration = milliseconds(1250)},
       "Query interpreter from 203.0.113.7: 200, 5120 bytes in 1.250 s"},
      {{.program = "status",
        .client = "2001:db8::1",
        .key_name = "alice",
        .status = 200,
        .bytes = 0,
        .duration = milliseconds(3)},
       "Query status from 2001:db8::1 with key alice: 200, 0 bytes in 0.003 s"},
      {{.program = "interpreter",
        .client = "203.0.113.7",
        .status = 200,
        .bytes = 1048576,
        .duration = milliseconds(9000),
        .end = "cut short: the client went away"},
       "Query interpreter from 203.0.113.7: 200, 1048576 bytes in 9.000 s, cut short: the "
       "client went away"},
      {{.program = "interpreter",
        .client = "",
        .duration = milliseconds(3000),
        .end = "the client went away"},
       "Query interpreter from an unknown address: no answer in 3.000 s, the client went away"},
      {{.program = "interpreter",
        .client = "203.0.113.7",
        .status = 502,
        .bytes = 48,
        .duration = milliseconds(1),
        .end = "the Overpass API cannot be reached: Connection refused"},
       "Query interpreter from 203.0.113.7: 502, 48 bytes in 0.001 s, the Overpass API cannot "
       "be reached: Connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryLogLine(c.record), c.line);
}

}  // namespace
}  // namespace mapkeeper
