// The state of one region in the manager's list: its definition, where its
// extract's download stands, and whether it is the active region. One flat
// JSON object, the same in API replies and in the state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/region.h"
#include "common/error.h"
#include "common/json.h"
#include "overpass/disk_space.h"

namespace mapkeeper {

enum class RegionStatus {
  kDownloading,  // "downloading": aria2 runs it (or it is not looked at yet)
  kWaiting,      // "waiting": queued or paused in aria2
  kDownloaded,   // "downloaded": on disk and verified; can be activated
  kActive,       // "active": region.conf was last written for it
  kError,        // "error": failed or lost, for the reason recorded; final
  kOther,        // a status this service does not know, read from a state file
};

// The text of "status" in replies and the state file; "" for kOther, whose
// text only the region holds.
std::string_view StatusText(RegionStatus status);

struct RegionState {
  Region region;
  RegionStatus status = RegionStatus::kDownloading;
  std::string other_status;     // the text of a kOther status, kept as read
  std::string download_gid;     // aria2's GID of the extract's download
  std::string download_source;  // the URL the download was started from
  std::string failure;          // why the region failed (kError)
  std::string download_path;    // the finished file, once the download is seen complete
  // While a re-import downloads the extract anew: the extract it replaces,
  // which stays the region's until the new one is verified.
  std::string replaced_path;
  int64_t download_progress = 0;  // whole percent, as last seen in aria2
  std::string proxy;              // the proxy the download was started with
  // The download fetches the extract of the region whose database is
  // served anew, to import it again: the region is activated once the
  // download is verified.
  bool reimport = false;
  // What the Overpass side tells of the region, filled in for replies only
  // (never stored): its database answers queries; its last import failed.
  bool serving = false;
  std::string import_error;
  // For a region that may be activated, when its database may not fit or
  // surely does not: the estimate against the free space (replies only).
  std::optional<DatabaseSpace> db_space;

  // Whether aria2 still has the download to run: "downloading" or
  // "waiting".
  bool DownloadLive() const {
    return status == RegionStatus::kDownloading || status == RegionStatus::kWaiting;
  }
  // The status as written: its text, or the one read for kOther.
  std::string_view StatusName() const;
  // What "download_name" shows: the failure of a failed region, else the
  // download's source.
  const std::string& DownloadName() const;

  // Whether a password in a URL ("planet_url", "diff_url", "proxy", and
  // "download_name": the download's source, or a failure that may quote
  // it) is written as it is (the state file) or shown as "***" (every
  // reply).
  enum class Secrets { kHidden, kKept };

  // The region's keys, then "status", "download_gid", "download_name",
  // "download_path", "replaced_path", "download_progress", "proxy",
  // "reimport", and in replies
  // "serving", "import_error", "db_space" ({"fits": "maybe" or "no",
  // "needed", "free"}, sizes as formatSize writes them); all but "status"
  // are left out when empty (or 0, or false).
  Json ToJson(Secrets secrets) const;

  // Reads one object as written by ToJson. Keys match without regard to
  // letter case; unknown keys are ignored and missing ones leave fields
  // empty; a value of the wrong JSON kind is an error. A status text that is
  // none of the five is kept as kOther; "download_name" is the failure of
  // an "error" region, else the source.
  static Result<RegionState> FromJson(const Json& value);
};

}  // namespace mapkeeper
