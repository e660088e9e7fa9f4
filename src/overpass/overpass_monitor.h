// Watches the Overpass API server: probes its query endpoint, looks at the
// database directory, reports directory sizes and the last log lines.
//
// The monitor keeps no state between calls: every operation looks at the
// server and the file system afresh. Thread-safe; all members are constant
// after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/file_system.h"
#include "common/http_client.h"
#include "common/json.h"
#include "overpass/loader_state.h"

namespace mapkeeper {

// An import as the loader's state file tells it: running, or failed.
struct ImportView {
  std::string region;
  LoaderPhase stage = LoaderPhase::kImporting;  // importing, swapping or failed
  int64_t percent = 0;                          // of the extract read, 0 to 100
  int64_t elapsed_seconds = 0;                  // since the stage began
  std::optional<int64_t> remaining_seconds;     // while importing, once it can be told
  std::string error;                            // why it failed

  // {"region", "stage", "percent", "elapsed_seconds", "remaining_seconds"
  // (left out while unknown), "error" (only when failed)}.
  Json ToJson() const;
};

// The import that "state" tells of at Unix time "now", if one runs or the
// last one failed. The time left is the time taken so far scaled by what is
// still to read, told once a second has passed and a byte was read.
std::optional<ImportView> ImportOf(const LoaderState& state, int64_t now);

// How long the loader's state file may stay unwritten while it tells of an
// import before the import is no longer shown as running. The loader
// rewrites it at least every 2 s while it works, so a minute without a
// write means the Overpass container is down or stuck; its next start
// writes the file anew.
inline constexpr int64_t kLoaderSilenceSeconds = 60;

// When "state", written at Unix time "written", tells of an import (importing
// or swapping) and more than kLoaderSilenceSeconds have passed by "now":
// "written", the time the loader last reported. Nothing otherwise.
std::optional<int64_t> LoaderSilentSince(const LoaderState& state, int64_t written, int64_t now);

// The served database's updates as the loader's state file tells them.
struct ReplicationView {
  int64_t sequence = 0;           // the last change applied
  int64_t upstream_sequence = 0;  // the newest change published
  int64_t lag_seconds = 0;        // how much older the data is than upstream's
  std::string last_applied;       // when changes were last applied (RFC 3339); "" none yet
  ReplicationHealth state = ReplicationHealth::kOk;
  std::string error;       // why the updates stopped
  std::string next_check;  // when the updates directory is next looked at; "" never

  // {"sequence", "upstream_sequence", "lag_seconds", "last_applied" (left
  // out when none), "state", "error" (only when stopped), "next_check"
  // (left out when none)}.
  Json ToJson() const;
};

// The updates of "state"'s served database, when it follows an updates
// directory.
std::optional<ReplicationView> ReplicationOf(const LoaderState& state);

struct OverpassStatus {
  bool healthy = false;        // the probe got a 200 answer
  std::string data_timestamp;  // "timestamp_osm_base" of that answer
  std::string db_size;         // GetDBSize()
  std::string status;          // "preprocessing", "waiting_for_data", "running" or "starting"
  int64_t preprocess_progress = 0;
  std::string last_checked;  // when the status was taken, RFC 3339 local time
  // From the loader's state file, when there is one:
  std::string serving_region;        // whose database answers queries
  std::optional<ImportView> import;  // an import running or failed
  std::optional<ReplicationView> replication;  // the served database's updates
  std::string areas_timestamp;  // the data the served areas were built from
  // When the loader last reported (RFC 3339 UTC), set when the import its
  // state file tells of has gone unreported for long (LoaderSilentSince):
  // the import is then not shown, and the status word is the one without it.
  std::string loader_silent_since;

  // Keys in field order; "preprocess_progress" left out when 0,
  // "serving_region", "areas_timestamp" and "loader_silent_since" when
  // empty, "import" and "replication" when absent.
  Json ToJson() const;
};

// "bytes" in 1024-based units with two decimals ("1.50 KB"), or "N B" below
// one KB.
std::string formatSize(int64_t bytes);

class OverpassMonitor {
 public:
  // "http", "fs" and "clock" must outlive the monitor.
  OverpassMonitor(std::string api_url, std::string db_path, std::string downloads_path,
                  HttpClient* http, FileSystem* fs, Clock* clock = SystemClock());
  OverpassMonitor(const OverpassMonitor&) = delete;
  OverpassMonitor& operator=(const OverpassMonitor&) = delete;

  // Probes the server (up to 10 s, reading at most 16 KiB of its answer: a
  // longer one counts as healthy without a data timestamp) and inspects the
  // database directory. Where the loader's state file is found, the status
  // word comes from it ("preprocessing" while an import runs,
  // "waiting_for_data" while nothing is served) and so do the progress,
  // the served region and the import, unless the loader has gone silent
  // (kLoaderSilenceSeconds, by the file's modification time and "clock");
  // without it, "preprocessing" means preprocess.log and planet.osm.pbf are
  // both there. Never fails.
  OverpassStatus GetStatus() const;

  // The last 100 lines of each of preprocess.log, changes.log and update.log
  // in the database directory, in that order, as LogTailLines gives them
  // from the last 256 KiB of each file, lines cut at 2000 bytes (so fewer
  // lines when they are long); unreadable files are skipped. When nothing
  // could be read, one line saying there are no logs yet.
  std::vector<std::string> GetLogs() const;

  // Total size of the files below the directory, or "unknown" when any part
  // of it cannot be read. Symbolic links are counted, never followed.
  std::string GetDBSize() const;
  std::string GetDownloadsSize() const;

  // The space still free on the file system that holds the directory, as
  // formatSize writes it, or "" when it cannot be learnt.
  std::string GetDBFree() const;
  std::string GetDownloadsFree() const;

  const std::string& db_path() const { return db_path_; }
  const std::string& downloads_path() const { return downloads_path_; }

 private:
  std::pair<bool, std::string> checkHealth() const;
  bool isDBEmpty() const;
  bool isPreprocessing() const;
  // "live_import": the loader tells of an import and has not gone silent.
  std::string statusWord(bool healthy, const std::optional<LoaderState>& loader,
                         bool live_import) const;
  // The Unix time the state file was last written; "now" when unknown.
  int64_t loaderStateWritten(int64_t now) const;
  Result<int64_t> getDirSize(const std::string& path) const;
  std::string sizeText(const std::string& path) const;
  std::string freeText(const std::string& path) const;

  const std::string api_url_;
  const std::string db_path_;
  const std::string downloads_path_;
  HttpClient* const http_;
  FileSystem* const fs_;
  Clock* const clock_;
};

}  // namespace mapkeeper
