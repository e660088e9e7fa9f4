// A region's lifecycle as decisions: from a region's state and what was
// seen of its download (or how its verification ended), the region's next
// state and what the manager must do about it. Nothing here touches a
// peer, a file, a clock or a lock, so each rule reads as a row of a table;
// the RegionManager takes the sightings and carries out the effects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aria2/download_info.h"
#include "common/error.h"
#include "region/region_state.h"

namespace mapkeeper {

// A whole percentage of "completed" out of "total" (decimal texts), truncated
// and capped at 100; 0 when either is not a number or "total" is not
// positive.
int64_t calcProgress(const std::string& completed, const std::string& total);

// Where a download was found in aria2.
enum class Seen { kActive, kWaiting, kStopped, kMissing };

// What aria2 (and the disk, for a download aria2 has lost) said about a
// region's download.
struct Sighting {
  std::vector<std::string> followed;  // GIDs the download continued as, in order
  // Where the last of them is, and aria2's record of it (empty when
  // missing); nothing when that could not be told now.
  std::optional<Seen> seen;
  DownloadInfo info;
  // When aria2 no longer has it (missing, or removed behind the service's
  // back): the path of a finished file of the name its download writes in
  // the downloads directory, if there is one.
  std::optional<std::string> file_on_disk;
  // Why the service stopped the last of them (no room for it, or a file it
  // may not write), if it did.
  std::optional<std::string> stopped_because;
};

// What the manager must do after a decision.
struct Effects {
  bool save = false;  // write the state file
  // Verify the file at the region's download_path against this MD5 URL;
  // the region stays as it is until the outcome is decided on.
  std::optional<std::string> verify_md5_url;
  // Make the region the active one: the download of a re-import is
  // verified, and is first to take the place of the extract at the
  // region's "replaced_path".
  bool activate = false;
  std::vector<std::string> log;  // lines to log, in order
};

struct Decision {
  RegionState next;
  Effects effects;
};

// The region "r" (downloading or waiting) after "sighting". In both, a
// re-import ends with its download: a verified one activates the region, a
// failed one leaves it failed and no longer re-imported, its extract the
// one the re-import was to replace.
Decision DecideOnDownload(const RegionState& r, const Sighting& sighting);

// The region "r" after its verification ended with "outcome" (success,
// errMD5NotFound or another failure).
Decision DecideOnVerification(const RegionState& r, const Status& outcome);

}  // namespace mapkeeper
