// The region loader's state file: what the Overpass container is doing, told
// to the service. The loader (the container's "dispatcher" program, see
// src/loader/) is its only writer; the service reads it through this module
// and nothing else.
//
// Place: "loader-state.json" in the database directory. Written by atomic
// replacement (a reader sees a whole file or none) at every change of phase
// and at most once a second, at least every 2 s, while an import reads its
// extract. Format, version 1 (keys in this order; an object where a value is
// unknown is null):
//
//   {
//     "version": 1,
//     "phase": "importing",        // waiting | importing | swapping | serving | failed
//     "since": 1765860000,         // Unix seconds when the phase began
//     "asked": {                   // what region.conf asked for at the loader's start
//       "region": "monaco",        // REGION_ID
//       "url": "file:///downloads/monaco-latest.osm.pbf",  // OVERPASS_PLANET_URL
//       "size": 654321,            // the extract's size in bytes ...
//       "mtime": 1765850000        // ... and modification time: a new download differs
//     },
//     "served": { ...as "asked" },  // what the database answering queries was built from
//     "bytes_read": 123456,        // of the asked extract, by the import (phase importing)
//     "bytes_total": 654321,
//     "data_timestamp": "2026-12-15T21:21:02Z",  // the served data's timestamp
//     "error": "",                 // the last failure's text (phase failed)
//     "rejected": { ...as "asked" },  // an extract whose import failed: not imported again ...
//     "rejected_conf_stamp": 1765860000123456789,  // ... until region.conf's mtime (ns) differs
//     "areas_timestamp": "2026-12-15T21:21:02Z",  // the data the served areas were built from
//     "replication": {             // null unless the served database follows an updates directory
//       "base_url": "https://.../monaco-updates/",  // the directory (OVERPASS_DIFF_URL)
//       "sequence": 4001,          // the last change in the database ...
//       "timestamp": "2026-12-16T20:21:02Z",  // ... and the time its data reaches
//       "upstream_sequence": 4003, // the newest change the directory has published ...
//       "upstream_timestamp": "2026-12-18T20:21:02Z",  // ... and its time ("" before a look)
//       "state": "ok",             // ok | retrying | stopped
//       "error": "",               // why it retries or stopped
//       "last_applied": 1765860000,  // Unix seconds of the last commit of changes; 0 none yet
//       "next_check": 1765863600   // Unix seconds of the next look at the directory
//     }
//   }
//
// The phases: "waiting": nothing to serve, waiting for an activation;
// "importing": the asked extract is imported beside the served database,
// which keeps answering; "swapping": the new database is moved in;
// "serving": the dispatcher serves "served"; "failed": the import of "asked"
// failed for "error" and "served" (if any) is served.
//
// "replication" "state": "ok": the database is as current as the directory
// was at the last look; "retrying": a change could not be fetched, checked
// or applied and is tried again (nothing is applied meanwhile); "stopped":
// the directory cannot be followed ("error" says why) until a new import.
//
// "version" grows only with a change that an older reader would misread;
// keys may be added without it. A reader refuses a newer version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_system.h"
#include "common/json.h"

namespace mapkeeper {

inline constexpr int kLoaderStateVersion = 1;
inline constexpr std::string_view kLoaderStateFile = "loader-state.json";

enum class LoaderPhase { kWaiting, kImporting, kSwapping, kServing, kFailed };

// "waiting", "importing", "swapping", "serving" or "failed".
std::string_view PhaseName(LoaderPhase phase);

enum class ReplicationHealth { kOk, kRetrying, kStopped };

// "ok", "retrying" or "stopped".
std::string_view HealthName(ReplicationHealth health);

// Where the served database stands in its updates directory.
struct ReplicationStatus {
  std::string base_url;
  int64_t sequence = 0;
  std::string timestamp;
  int64_t upstream_sequence = 0;
  std::string upstream_timestamp;
  ReplicationHealth health = ReplicationHealth::kOk;
  std::string error;
  int64_t last_applied = 0;
  int64_t next_check = 0;

  bool operator==(const ReplicationStatus&) const = default;
};

// What a database is built from.
struct ExtractIdentity {
  std::string region;
  std::string url;
  int64_t size = 0;
  int64_t mtime = 0;

  bool operator==(const ExtractIdentity&) const = default;
};

struct LoaderState {
  LoaderPhase phase = LoaderPhase::kWaiting;
  int64_t since = 0;
  std::optional<ExtractIdentity> asked;
  std::optional<ExtractIdentity> served;
  int64_t bytes_read = 0;
  int64_t bytes_total = 0;
  std::string data_timestamp;
  std::string error;
  std::optional<ExtractIdentity> rejected;
  int64_t rejected_conf_stamp = 0;
  std::string areas_timestamp;
  std::optional<ReplicationStatus> replication;

  // Whether an import runs: importing or swapping.
  bool Importing() const {
    return phase == LoaderPhase::kImporting || phase == LoaderPhase::kSwapping;
  }

  bool operator==(const LoaderState&) const = default;
};

// The file's text, as above, indented, with a final line feed.
std::string FormatLoaderState(const LoaderState& state);

// Reads the file's text. Errors: not JSON or not an object, a value of the
// wrong kind, an unknown phase or replication state, no version or a newer one (their texts name
// what is wrong).
Result<LoaderState> ParseLoaderState(std::string_view text);

// The state file in "db_path", or nothing when it is missing or cannot be
// read as a state of this version (the service then shows what it shows
// without a loader). Reads at most 64 KiB.
std::optional<LoaderState> ReadLoaderState(FileSystem* fs, const std::string& db_path);

}  // namespace mapkeeper
