#include "overpass/disk_space.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

constexpr int64_t kMB = 1 << 20;

// The factor is 6 with a band of 0.4: 100 MB of extract need about 600 MB,
// surely more than 360 MB and surely no more than 840 MB.
TEST(EstimateDatabaseSpace, RefusesBelowTheBandAndWarnsWithinIt) {
  struct Case {
    std::optional<int64_t> extract;
    std::optional<int64_t> free;
    Fit fit;
  };
  const Case cases[] = {
      {100 * kMB, 360 * kMB - 1, Fit::kNo},
      {100 * kMB, 360 * kMB, Fit::kMaybe},
      {100 * kMB, 600 * kMB, Fit::kMaybe},
      {100 * kMB, 840 * kMB - 1, Fit::kMaybe},
      {100 * kMB, 840 * kMB, Fit::kFits},
      {0, 0, Fit::kFits},
      {1, 0, Fit::kNo},
      // What cannot be learnt never blocks.
      {std::nullopt, 0, Fit::kFits},
      {100 * kMB, std::nullopt, Fit::kFits},
      {-1, 0, Fit::kFits},
      {100 * kMB, -1, Fit::kFits},
      // A size past any disk saturates instead of overflowing.
      {INT64_MAX, INT64_MAX - 1, Fit::kNo},
  };
  for (const Case& c : cases) {
    DatabaseSpace space = EstimateDatabaseSpace(c.extract, c.free);
    EXPECT_EQ(space.fit, c.fit) << c.extract.value_or(-2) << " " << c.free.value_or(-2);
  }
  DatabaseSpace space = EstimateDatabaseSpace(100 * kMB, 350 * kMB);
  EXPECT_EQ(space.needed, 600 * kMB);
  EXPECT_EQ(space.free, 350 * kMB);
}

TEST(ImportSpaceProblem, NamesTheDirectoryAndBothSizes) {
  EXPECT_EQ(ImportSpaceProblem("/db", 26 * kMB, 50 * kMB),
            "not enough disk space in /db: about 156.00 MB needed, 50.00 MB free");
  EXPECT_EQ(ImportSpaceProblem("/db", 26 * kMB, 100 * kMB), std::nullopt);  // may fit: tried
  EXPECT_EQ(ImportSpaceProblem("/db", 26 * kMB, Error::New("statvfs /db: gone")), std::nullopt);
}

}  // namespace
}  // namespace mapkeeper
