// Whether the Overpass side has taken up the active region, as decisions
// from the loader's state file (overpass/loader_state.h): which region is
// served, whose import failed, whether a region may be activated again, and
// whether a restart of the dispatcher was lost; and, from what supervisord
// tells of the dispatcher, when to start it. Pure functions; the
// RegionManager reads the file, asks supervisord and acts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "overpass/loader_state.h"
#include "region/region_state.h"
#include "supervisord/process_supervisor.h"

namespace mapkeeper {

// What region.conf asks for: the active region's ID and the extract's URL
// written there.
struct AskedRegion {
  std::string region;
  std::string url;
};

// Marks in "regions" (copies for a reply) the one whose database answers
// queries, and gives the one whose import failed its reason, unless the
// loader's state is still the one "at_activation" (read when a region was
// last activated): that activation clears the failure until the loader
// tells anew.
void MarkTakeUp(std::vector<RegionState>& regions, const LoaderState& loader,
                const std::optional<LoaderState>& at_activation);

// Whether "r" may be activated: a downloaded region, or the active one
// when the loader tells it is not served and no import of it runs (its
// import failed or was stopped), so it can be tried again.
bool MayActivate(const RegionState& r, const std::optional<LoaderState>& loader);

// Why the extract of "r" may not be downloaded anew to be imported again,
// or nothing when it may: the active region, or the one whose database
// is served, while its download is over and no import runs. Errors:
//   "region %s is already being downloaded"
//   "region %s is neither the active region nor the one the Overpass
//   server serves"
//   "the Overpass server is importing region %s; try again when the import
//   has ended"
std::optional<std::string> RefuseReimport(const RegionState& r,
                                          const std::optional<LoaderState>& loader);

// Whether the loader works on something else than "asked" while no import
// runs: the restart that should have made it read region.conf was lost.
bool RestartLost(const AskedRegion& asked, const LoaderState& loader);

// How long to wait before the "attempt"-th restart (0 for the first) of a
// lost one: 15 s, doubled each time, at most 5 minutes.
std::chrono::seconds RestartBackoff(int attempt);

// What the manager's checks of supervisord found of the dispatcher while a
// region is active.
struct DispatcherWatch {
  using TimePoint = std::chrono::system_clock::time_point;
  std::optional<TimePoint> down_since;  // first found not running, since last found running
  int starts = 0;                       // starts sent since it was last found running
  TimePoint next_start{};               // no start before this
};

// Whether a dispatcher in "state" does not run and nothing is bringing it
// up for good: STOPPED, EXITED, FATAL, or BACKOFF (supervisord retries a
// few times, then gives up).
bool DispatcherDown(ProcessState state);

// How long the dispatcher is let be down before the service starts it.
inline constexpr std::chrono::seconds kDispatcherDownGrace{15};

// Notes in "watch" a check at "now" that found "state", and tells whether
// to start the dispatcher now: when it has been down (DispatcherDown) for
// kDispatcherDownGrace or more, first then and afterwards as
// RestartBackoff says for each start sent. Found running or starting, the
// watch begins anew; a stop under way or an unknown state changes nothing.
bool DecideDispatcherStart(DispatcherWatch& watch, ProcessState state,
                           DispatcherWatch::TimePoint now);

}  // namespace mapkeeper
