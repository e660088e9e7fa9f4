/*
 * Decides what to report, permit or restart from the region records, the loader's state and the
 * dispatcher's process state. Nothing is remembered here between calls: the caller owns the region
 * list and the watch, and passes the same watch to each check so that down time and backoff carry
 * over.
 */
#include "region/takeup.h"

#include <algorithm>

namespace mapkeeper {
namespace {

constexpr std::chrono::seconds kFirstBackoff{15};
constexpr std::chrono::seconds kMaxBackoff{300};

bool ServedIs(const LoaderState& loader, const std::string& region) {
  return loader.served && loader.served->region == region;
}

}  // namespace

void MarkTakeUp(std::vector<RegionState>& regions, const LoaderState& loader,
                const std::optional<LoaderState>& at_activation) {
  // An empty "at_activation" compares unequal to any state, so a failure counts as current when no
  // state was read at activation.
  const bool failure_current =
      loader.phase == LoaderPhase::kFailed && loader.asked && at_activation != loader;
  for (RegionState& r : regions) {
    r.serving = ServedIs(loader, r.region.id);
    if (failure_current && loader.asked->region == r.region.id) r.import_error = loader.error;
  }
}

bool MayActivate(const RegionState& r, const std::optional<LoaderState>& loader) {
  if (r.status == RegionStatus::kDownloaded) return true;
  // Without a loader state nobody can tell whether the active region is served or being imported,
  // so it is not offered again.
  if (r.status != RegionStatus::kActive || !loader) return false;
  return !loader->Importing() && !ServedIs(*loader, r.region.id);
}

std::optional<std::string> RefuseReimport(const RegionState& r,
                                          const std::optional<LoaderState>& loader) {
  const std::string& id = r.region.id;
  if (r.DownloadLive()) return "region " + id + " is already being downloaded";
  if (r.status != RegionStatus::kActive && !(loader && ServedIs(*loader, id))) {
    return "region " + id + " is neither the active region nor the one the Overpass server serves";
  }
  if (loader && loader->Importing()) {
    const std::string importing = loader->asked ? "region " + loader->asked->region : "a region";
    return "the Overpass server is importing " + importing +
           "; try again when the import has ended";
  }
  return std::nullopt;
}

bool RestartLost(const AskedRegion& asked, const LoaderState& loader) {
  if (loader.Importing()) return false;
  // The URL counts too: the same region asked for with another extract URL still means the loader
  // has not read the new request.
  return !loader.asked || loader.asked->region != asked.region || loader.asked->url != asked.url;
}

std::chrono::seconds RestartBackoff(int attempt) {
  std::chrono::seconds delay = kFirstBackoff;
  // Gives 15, 30, 60, 120 and 240 s for attempts 0 to 4, then 480 cut to 300. Stopping at the
  // maximum keeps a large attempt number from overflowing the delay.
  for (int i = 0; i < attempt && delay < kMaxBackoff; ++i) delay *= 2;
  return std::min(delay, kMaxBackoff);
}

bool DispatcherDown(ProcessState state) {
  return state == ProcessState::kStopped || state == ProcessState::kExited ||
         state == ProcessState::kFatal || state == ProcessState::kBackoff;
}

bool DecideDispatcherStart(DispatcherWatch& watch, ProcessState state,
                           DispatcherWatch::TimePoint now) {
  if (state == ProcessState::kRunning || state == ProcessState::kStarting) {
    watch = {};
    return false;
  }
  // Leaves the watch untouched, so a passing state such as a stop under way does not restart the
  // grace period.
  if (!DispatcherDown(state)) return false;
  if (!watch.down_since) watch.down_since = now;
  // "next_start" is the clock's epoch until a start is sent, so at first only the grace period
  // holds a start back.
  if (now - *watch.down_since < kDispatcherDownGrace || now < watch.next_start) return false;
  // The count is raised after use, so the first start waits by attempt 0. Found down at 0 s and
  // checked often, the dispatcher is started at about 15, 30, 60 and 120 s.
  watch.next_start = now + RestartBackoff(watch.starts++);
  return true;
}

}  // namespace mapkeeper
