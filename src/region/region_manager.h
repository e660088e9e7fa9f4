// The regions the user has added, each with the state of its extract: being
// downloaded by aria2, downloaded and verified, active (the region the
// Overpass server is configured for), or failed.
//
// Reading the list brings every download's state up to date with aria2
// first; there is no background poller. A download seen complete is
// verified against its published MD5 on a worker thread of the manager's
// own, never under the lock, so a long hash delays no request: the region
// stays "downloading" until the result is recorded. A download that aria2
// follows with another (a torrent, with the extract it describes) is
// tracked on to that one, whose file is verified against the MD5 file the
// server publishes beside the torrent. A file found on disk after aria2 has
// lost the download is verified like any finished download.
//
// Every change is saved at once to "region.json" in the state directory
// (which may be the database directory); the constructor loads that file,
// or rebuilds the active region from "region.conf" when there is none.
// Activating a region writes "region.conf" (and "preprocess.sh" for a PBF
// extract) into the database directory and restarts the Overpass
// dispatcher through supervisord. All files are replaced atomically.
//
// Log lines (every failure of the background work is reported only here):
//   "Added region %s, download GID: %s"
//   "Download GID %s continues as download GID %s" (a torrent followed by
//   the extract it describes)
//   "Download GID %s not in aria2 but file %s exists on disk, verifying it"
//   "Download GID %s not found in aria2 and file %s not on disk"
//   "MD5 verification passed for %s", "No MD5 file available for %s, skipping
//   verification", "MD5 verification failed for %s: %v", "BitTorrent
//   download, skipping MD5 verification for %s"
//   "Wrote region.conf for region %s (url=%s)", "Signaling supervisord to
//   restart dispatcher for region %s", "Dispatcher restart signal (may be
//   normal if entrypoint is still initializing): %v", "Failed to write
//   preprocess.sh: %v", "Failed to write region.conf: %v"
//   "Failed to marshal region state: %v", "Failed to write region state: %v",
//   "Failed to parse region state: %v", "region.conf missing for downloaded
//   region %s, creating it"
//
// Thread-safe. No operation calls aria2 or supervisord while holding the
// manager's lock, so a hung peer never holds up another request: a read
// starts a refresh on a thread of the manager's own (one at a time) and
// waits for it at most a second, then answers from the state last
// applied; a read that comes while a refresh runs answers at once. Adding
// asks aria2 outside the lock and shows the region only once aria2 has
// taken the download; removing stops the download after the region is
// gone; activation writes the files under the lock and restarts the
// dispatcher in the background, one restart at a time in the order asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aria2/downloader.h"
#include "catalogue/region.h"
#include "common/error.h"
#include "common/file_system.h"
#include "common/http_client.h"
#include "common/mutex.h"
#include "common/worker_pool.h"
#include "region/lifecycle.h"
#include "region/region_state.h"
#include "region/regions.h"
#include "region/takeup.h"
#include "supervisord/process_supervisor.h"

namespace mapkeeper {

class RegionManager final : public Regions {
 public:
  static constexpr std::chrono::seconds kMD5Timeout{30};
  // Every region is in every status reply: the list stays of a size that a
  // reply polled every few seconds can carry.
  static constexpr size_t kMaxRegions = 1000;

  // What the manager talks to. Each must outlive the manager; "supervisord"
  // may be null, and then the dispatcher is never restarted.
  struct Peers {
    Downloader* aria2 = nullptr;
    ProcessSupervisor* supervisord = nullptr;
    HttpClient* http = nullptr;  // fetches MD5 files
    FileSystem* fs = nullptr;
  };

  // Loads the saved list (see above) before returning; this may write
  // region.conf and restart the dispatcher.
  // "db_path" is the Overpass database directory, which the Overpass
  // container reads; "state_path" the directory of region.json, which
  // needs no other reader.
  RegionManager(std::string db_path, std::string downloads_path, std::string state_path,
                RegionDefinitions definitions, Peers peers,
                std::chrono::milliseconds md5_timeout = kMD5Timeout);
  RegionManager(const RegionManager&) = delete;
  RegionManager& operator=(const RegionManager&) = delete;
  // Waits for verifications in progress.
  ~RegionManager() override;

  // A copy of every region, in the order added, after bringing the download
  // states up to date.
  RegionList GetActiveRegions() override;

  // Starts downloading "planetURL" and records the region as "downloading".
  // The ID, names and URLs are taken as they come. Errors: "file %s is the
  // extract the Overpass server is using; it cannot be downloaded again
  // until another region is served" (aria2 would rewrite it in place),
  // "region %s is already added", "too many regions (at most 1000)",
  // "failed to start download: %w" (nothing recorded).
  Result<RegionState> AddRegion(const std::string& regionID, const std::string& planetURL,
                                const std::string& diffURL, const std::string& name,
                                const std::string& nameEn, const std::string& approxSize,
                                const std::string& proxy) override;
  // AddRegion with the whole planet's definition (recorded without the
  // planet flag).
  Result<RegionState> AddPlanetRegion(const std::string& proxy) override;

  // Forgets the region, stopping its download if that is still live; files
  // on disk are left alone. Error: "region %s not found".
  Status RemoveRegion(const std::string& regionID) override;

  // Makes the downloaded region the active one: region.conf (and
  // preprocess.sh) are written, the previously active one goes back to
  // "downloaded", the state is saved and the dispatcher restarted in the
  // background (a failed restart is only logged). The active region may be
  // activated again while the Overpass side does not serve it and imports
  // nothing (its import failed or was stopped). Errors: "region %s not
  // found", "region %s is not in downloaded state (current: %s)"; and,
  // wrapping kErrNotWritten, "failed to write preprocess.sh: %w", "failed
  // to write region.conf: %w", "failed to save region state: %w", after
  // which the files and the list are as they were.
  Status ActivateRegion(const std::string& regionID) override;

 private:
  struct Found {
    Seen seen;
    DownloadInfo info;
  };
  // A region's download as a refresh found it, before the lock is taken.
  struct Tracked {
    std::string id;
    std::string gid;
    RegionStatus status;
    std::string planet_url;
  };
  // How many downloads one region's download may be followed through.
  static constexpr int kMaxFollowedDownloads = 4;
  // How long a read waits for the refresh it started before answering from
  // the state last applied.
  static constexpr std::chrono::seconds kRefreshWait{1};

  // Download tracking (download_tracking.cpp). aria2's three lists are
  // asked for once per refresh, which runs on refresher_: it asks aria2
  // without mu_ and applies what it saw under mu_ to the regions that are
  // still as they were.
  void refreshDownloadStatuses() EXCLUDES(mu_);
  bool isTracked(const RegionState& r) const REQUIRES(mu_);
  bool anyTracked() const REQUIRES(mu_);
  // Without mu_: where aria2 holds the download of "t" (following what it
  // continued as), and whether its file is on disk when aria2 lost it.
  Sighting observe(const Tracked& t, const DownloadLists& lists) EXCLUDES(mu_);
  // Where aria2 holds "gid"; nothing when that cannot be told now.
  std::optional<Found> findDownload(const std::string& gid, const DownloadLists& lists)
      EXCLUDES(mu_);
  // Carries out decision "d" for "r": logs, records the next state, starts
  // a verification; sets "*save" when the state file must be written.
  void apply(RegionState& r, const Decision& d, bool* save) REQUIRES(mu_);
  // Runs verifyMD5 against "md5_url" on a worker and records its outcome
  // under mu_.
  void startVerification(const RegionState& r, std::string md5_url) REQUIRES(mu_);

  // Activation (activation.cpp): writes region.conf (and preprocess.sh);
  // the region's fields are not changed.
  Status writeRegionFiles(const RegionState& r) REQUIRES(mu_);
  // Has restarter_ restart the dispatcher for "regionID" (none without
  // supervisord).
  void requestRestart(const std::string& regionID) REQUIRES(mu_);
  // Restarts the dispatcher through supervisord, logging the outcome.
  // Runs on restarter_.
  void restartDispatcher(const std::string& regionID) EXCLUDES(mu_);
  std::string localPathOf(const RegionState& r) const;
  // The path of the file a download of "planetURL" would write, when it is
  // the extract the Overpass side serves or imports.
  std::optional<std::string> extractInUse(const std::string& planetURL) const;
  // What region.conf asks for when "r" is active.
  AskedRegion askedFor(const RegionState& r) const;
  // Tells replies what the loader says of the regions, and restarts the
  // dispatcher again when the loader works on something else than the
  // active region without an import running (a lost restart), with back-off.
  void takeUpFromLoader(std::vector<RegionState>& regions, const LoaderState& loader) REQUIRES(mu_);

  // Persistence (persistence.cpp).
  Status saveState() REQUIRES(mu_);
  void loadState() REQUIRES(mu_);
  void loadFromRegionConf() REQUIRES(mu_);

  // Null when no region has that ID.
  RegionState* find(const std::string& regionID) REQUIRES(mu_);

  // Modes of the files written: region.conf and preprocess.sh are read by
  // the Overpass container; the state file may hold a proxy's password and
  // is the service's alone.
  static constexpr mode_t kDataMode = 0644;
  static constexpr mode_t kScriptMode = 0755;
  static constexpr mode_t kStateMode = 0600;

  // Constant after construction.
  const std::string db_path_;
  const std::string downloads_path_;
  const std::string state_path_;
  const RegionDefinitions definitions_;
  Downloader* const aria2_;
  ProcessSupervisor* const supervisord_;
  HttpClient* const http_;
  FileSystem* const fs_;
  const std::chrono::milliseconds md5_timeout_;

  Mutex mu_;
  RegionList regions_ GUARDED_BY(mu_);
  std::set<std::string> verifying_ GUARDED_BY(mu_);  // GIDs whose MD5 check runs
  std::set<std::string> adding_ GUARDED_BY(mu_);     // IDs whose download is being started
  bool refreshing_ GUARDED_BY(mu_) = false;          // a refresh is in flight
  uint64_t refreshes_ GUARDED_BY(mu_) = 0;           // refreshes applied so far
  CondVar refreshed_{&mu_};                          // signalled when a refresh is applied
  // The loader's state when a region was last activated (nothing: none
  // since the start, or no state file then); and the restarts sent again
  // for a lost one since then, the next not before next_restart_.
  std::optional<LoaderState> loader_at_activation_ GUARDED_BY(mu_);
  int lost_restarts_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point next_restart_ GUARDED_BY(mu_);

  // Last: their tasks use everything above, and they wait for them as they end.
  WorkerPool verifier_;
  WorkerPool refresher_{1};
  WorkerPool restarter_{1};  // one at a time, in the order asked
};

}  // namespace mapkeeper
