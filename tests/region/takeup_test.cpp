#include "region/takeup.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

ExtractIdentity Extract(const std::string& region) {
  return {.region = region, .url = "file:///downloads/" + region + ".osm.pbf"};
}

RegionState Region(const std::string& id, RegionStatus status) {
  return RegionState{.region = {.id = id}, .status = status};
}

TEST(MarkTakeUp, ServedRegionAndCurrentFailure) {
  LoaderState failed{.phase = LoaderPhase::kFailed,
                     .since = 100,
                     .asked = Extract("b"),
                     .served = Extract("a"),
                     .error = "bad"};
  LoaderState importing = failed;
  importing.phase = LoaderPhase::kImporting;
  LoaderState failed_again = failed;
  failed_again.since = 130;
  struct Case {
    const char* name;
    LoaderState loader;
    std::optional<LoaderState> at_activation;
    bool a_serving;
    std::string b_error;
  };
  const Case cases[] = {
      {"no activation since the start", failed, std::nullopt, true, "bad"},
      {"failed after the last activation", failed, importing, true, "bad"},
      {"activated again since", failed, failed, true, ""},
      {"... and failed again", failed_again, failed, true, "bad"},
      {"importing", importing, std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    std::vector<RegionState> regions = {Region("a", RegionStatus::kDownloaded),
                                        Region("b", RegionStatus::kActive)};
    MarkTakeUp(regions, c.loader, c.at_activation);
    EXPECT_EQ(regions[0].serving, c.a_serving) << c.name;
    EXPECT_FALSE(regions[1].serving) << c.name;
    EXPECT_EQ(regions[1].import_error, c.b_error) << c.name;
    EXPECT_EQ(regions[0].import_error, "") << c.name;
  }
}

TEST(MayActivate, DownloadedOrActiveButNotTakenUp) {
  const RegionState downloaded = Region("b", RegionStatus::kDownloaded);
  const RegionState active = Region("b", RegionStatus::kActive);
  const RegionState failed_download = Region("b", RegionStatus::kError);
  LoaderState serving_b{
      .phase = LoaderPhase::kServing, .asked = Extract("b"), .served = Extract("b")};
  LoaderState failed_b{
      .phase = LoaderPhase::kFailed, .asked = Extract("b"), .served = Extract("a")};
  LoaderState importing_b{
      .phase = LoaderPhase::kImporting, .asked = Extract("b"), .served = Extract("a")};
  LoaderState nothing_served{.phase = LoaderPhase::kFailed, .asked = Extract("b")};
  struct Case {
    const char* name;
    const RegionState& region;
    std::optional<LoaderState> loader;
    bool may;
  };
  const Case cases[] = {
      {"downloaded", downloaded, std::nullopt, true},
      {"downloaded, loader busy", downloaded, importing_b, true},
      {"active, no loader state", active, std::nullopt, false},
      {"active and served", active, serving_b, false},
      {"active, its import failed", active, failed_b, true},
      {"active, nothing served", active, nothing_served, true},
      {"active, being imported", active, importing_b, false},
      {"failed download", failed_download, failed_b, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayActivate(c.region, c.loader), c.may) << c.name;
}

TEST(RefuseReimport, TheServedOrActiveRegionWhileNothingImports) {
  RegionState downloading = Region("b", RegionStatus::kDownloading);
  downloading.reimport = true;
  LoaderState serving_b{
      .phase = LoaderPhase::kServing, .asked = Extract("b"), .served = Extract("b")};
  LoaderState serving_a{
      .phase = LoaderPhase::kServing, .asked = Extract("a"), .served = Extract("a")};
  LoaderState failed_c{
      .phase = LoaderPhase::kFailed, .asked = Extract("c"), .served = Extract("b")};
  LoaderState importing_c{
      .phase = LoaderPhase::kImporting, .asked = Extract("c"), .served = Extract("b")};
  const std::string neither =
      "region b is neither the active region nor the one the Overpass server serves";
  struct Case {
    const char* name;
    RegionState region;
    std::optional<LoaderState> loader;
    std::string refusal;  // "" when it may
  };
  const Case cases[] = {
      {"active and served", Region("b", RegionStatus::kActive), serving_b, ""},
      {"active, no loader state", Region("b", RegionStatus::kActive), std::nullopt, ""},
      {"served after its re-import failed", Region("b", RegionStatus::kError), failed_c, ""},
      {"served, downloaded", Region("b", RegionStatus::kDownloaded), serving_b, ""},
      {"downloaded, another served", Region("b", RegionStatus::kDownloaded), serving_a, neither},
      {"failed, nothing known", Region("b", RegionStatus::kError), std::nullopt, neither},
      {"already downloading", downloading, serving_b, "region b is already being downloaded"},
      {"while another is imported", Region("b", RegionStatus::kError), importing_c,
       "the Overpass server is importing region c; try again when the import has ended"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefuseReimport(c.region, c.loader).value_or(""), c.refusal) << c.name;
  }
}

TEST(RestartLost, WhenTheLoaderWorksOnSomethingElseAndImportsNothing) {
  const AskedRegion asked{.region = "b", .url = "file:///downloads/b.osm.pbf"};
  struct Case {
    const char* name;
    LoaderState loader;
    bool lost;
  };
  const Case cases[] = {
      {"serving it", {.phase = LoaderPhase::kServing, .asked = Extract("b")}, false},
      {"its import failed", {.phase = LoaderPhase::kFailed, .asked = Extract("b")}, false},
      {"importing another", {.phase = LoaderPhase::kImporting, .asked = Extract("a")}, false},
      {"swapping another", {.phase = LoaderPhase::kSwapping, .asked = Extract("a")}, false},
      {"serving another", {.phase = LoaderPhase::kServing, .asked = Extract("a")}, true},
      {"another failed", {.phase = LoaderPhase::kFailed, .asked = Extract("a")}, true},
      {"waiting without region.conf", {.phase = LoaderPhase::kWaiting}, true},
      {"another file of it",
       {.phase = LoaderPhase::kServing,
        .asked = ExtractIdentity{.region = "b", .url = "file:///downloads/b2.osm.pbf"}},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(RestartLost(asked, c.loader), c.lost) << c.name;
}

TEST(RestartBackoff, DoublesUpToFiveMinutes) {
  using std::chrono::seconds;
  EXPECT_EQ(RestartBackoff(0), seconds(15));
  EXPECT_EQ(RestartBackoff(1), seconds(30));
  EXPECT_EQ(RestartBackoff(4), seconds(240));
  EXPECT_EQ(RestartBackoff(5), seconds(300));
  EXPECT_EQ(RestartBackoff(1000), seconds(300));
}

TEST(DispatcherDown, NotRunningAndNotComingUp) {
  using enum ProcessState;
  for (ProcessState down : {kStopped, kExited, kFatal, kBackoff}) {
    EXPECT_TRUE(DispatcherDown(down)) << ProcessStateName(down);
  }
  for (ProcessState up : {kRunning, kStarting, kStopping, kUnknown}) {
    EXPECT_FALSE(DispatcherDown(up)) << ProcessStateName(up);
  }
}

// Checks in a row, each at a time (seconds after the first) with the state
// found, and whether it starts the dispatcher.
TEST(DecideDispatcherStart, AfterTheGraceThenWithBackOff) {
  using enum ProcessState;
  struct Check {
    int at;
    ProcessState state;
    bool start;
  };
  const Check checks[] = {
      {0, kRunning, false},   {5, kStopped, false},  // down from 5 s
      {19, kStopped, false},  {20, kStopped, true},  // 15 s down: started
      {30, kStopping, false},                        // under way: nothing changes
      {34, kFatal, false},    {35, kFatal, true},    // 15 s after the first start
      {64, kExited, false},   {65, kBackoff, true},  // then 30 s
      {70, kStarting, false},                        // coming up: begins anew
      {75, kStopped, false},  {89, kStopped, false},  {90, kStopped, true},
      {91, kUnknown, false},  {104, kStopped, false}, {105, kStopped, true},
  };
  DispatcherWatch watch;
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1718000000));
  for (const Check& c : checks) {
    EXPECT_EQ(DecideDispatcherStart(watch, c.state, start + std::chrono::seconds(c.at)), c.start)
        << "at " << c.at << " " << ProcessStateName(c.state);
  }
}

}  // namespace
}  // namespace mapkeeper
