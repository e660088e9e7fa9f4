// The state of one region in the manager's list: its definition, where its
// extract's download stands, and whether it is the active region. One flat
// JSON object, the same in API replies and in the state file.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/region.h"
#include "common/error.h"
#include "common/json.h"

namespace mapkeeper {

// The values of RegionState::status.
inline constexpr char kStatusDownloading[] =
    "downloading";                                   // aria2 runs it (or it is not looked at yet)
inline constexpr char kStatusWaiting[] = "waiting";  // queued or paused in aria2
inline constexpr char kStatusDownloaded[] = "downloaded";  // on disk and verified; can be activated
inline constexpr char kStatusActive[] = "active";          // region.conf was last written for it
inline constexpr char kStatusError[] = "error";            // failed or lost; download_name says why

struct RegionState {
  Region region;
  std::string status;
  std::string download_gid;       // aria2's GID of the extract's download, fixed when added
  std::string download_name;      // the source URL, or the reason once the region failed
  std::string download_path;      // the finished file, once the download is seen complete
  int64_t download_progress = 0;  // whole percent, as last seen in aria2
  std::string proxy;              // the proxy the download was started with

  // Whether a password in "proxy" is written as it is (the state file) or
  // shown as "***" (every reply).
  enum class Secrets { kHidden, kKept };

  // The region's keys, then "status", "download_gid", "download_name",
  // "download_path", "download_progress", "proxy"; all but "status" are
  // left out when empty (or 0).
  Json ToJson(Secrets secrets) const;

  // Reads one object as written by ToJson. Keys match without regard to
  // letter case; unknown keys are ignored and missing ones leave fields
  // empty; a value of the wrong JSON kind is an error.
  static Result<RegionState> FromJson(const Json& value);
};

}  // namespace mapkeeper
