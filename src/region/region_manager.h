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
// While a region is active, supervisord is asked every check interval
// whether the dispatcher runs; one that has been down (takeup.h:
// DispatcherDown) for 15 s is started, and again with back-off while it
// stays down. Restarts and checks talk to supervisord one at a time, and a
// lost restart is not sent again while a restart is still under way.
// Re-importing the served region downloads its extract anew under a name
// of its own and, once the download is verified, moves it into the old
// extract's place and activates the region.
//
// No download lands on a file a region holds: aria2 is given the file name
// of a download whose URL names one (so that no server names it through
// Content-Disposition); a region whose file is another region's extract,
// or the one the Overpass side serves or imports, is refused, and so is a
// plain download of a file that exists; and a download whose file, once
// aria2 reports it, turns out to be such an extract is removed from aria2
// at once (its region fails for the reason), nothing of that file touched.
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
//   "The Overpass side works on %s, not on the active region %s;
//   restarting the dispatcher again" (a lost restart, with "region %s" or
//   "no region")
//   "The dispatcher is %s although region %s is active; starting it" (the
//   state supervisord names), "The dispatcher was started for region %s",
//   "Dispatcher start failed: %v", "Cannot learn the dispatcher's state
//   from supervisord: %v" (the first of unanswered checks in a row)
//   "Failed to marshal region state: %v", "Failed to write region state: %v",
//   "Failed to parse region state: %v", "region.conf missing for downloaded
//   region %s, creating it", "Re-importing region %s, download GID: %s",
//   "Moved %s to %s" (a re-imported extract into its place)
//
// The disk: a download that cannot fit in the downloads directory (leaving
// the margin free) is stopped as soon as aria2 knows its length, by a check
// every guard interval on a thread of the manager's own, and more often
// while a download that is new has no known length yet (one the manager
// starts is looked at at once); its partial file and control file are
// deleted, and its region fails with "not enough disk space in ...". One
// that announces more than any disk holds is stopped so too, with
// ImpossibleLength's reason, also when the free space is unknown. A
// download that aria2 failed for want of space (its disk filled before a
// check could see it) loses its files the same way, and its region fails
// with "not enough disk space in ..." (the whole length and the margin
// needed, against what is free once its files are gone) instead of aria2's
// text. Activating a region whose database surely does not fit in
// the database directory is refused; replies mark a region whose database
// may not fit ("db_space"). A size or a free space that cannot be learnt
// never blocks anything. Removal may delete a downloaded file, never one
// outside the downloads directory (links resolved), one another region
// uses, or the extract the Overpass side serves, imports or is asked for.
//
// More log lines: "Download GID %s stopped: %s" (the reason),
// "Deleted %s", "Failed to delete %s: %v".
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aria2/downloader.h"
#include "catalogue/region.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/file_system.h"
#include "common/http_client.h"
#include "common/mutex.h"
#include "common/worker_pool.h"
#include "region/disk_guard.h"
#include "region/lifecycle.h"
#include "region/region_state.h"
#include "region/regions.h"
#include "region/takeup.h"
#include "supervisord/process_supervisor.h"

namespace mapkeeper {

// The disk's limits for the RegionManager.
struct DiskLimits {
  int64_t downloads_min_free = kDefaultDownloadsMinFree;  // bytes a download must leave free
  // How often running downloads are checked against the free space; zero:
  // only when GuardDownloadSpace() is called.
  std::chrono::milliseconds guard_interval{0};
};

// How the manager looks after the dispatcher.
struct DispatcherChecks {
  // How often supervisord is asked whether the dispatcher runs; zero: only
  // when CheckDispatcher() is called.
  std::chrono::milliseconds interval{0};
};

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
    Clock* clock = SystemClock();  // times the back-off of restarts and starts
  };

  // Loads the saved list (see above) before returning; this may write
  // region.conf and restart the dispatcher.
  // "db_path" is the Overpass database directory, which the Overpass
  // container reads; "state_path" the directory of region.json, which
  // needs no other reader.
  RegionManager(std::string db_path, std::string downloads_path, std::string state_path,
                RegionDefinitions definitions, Peers peers,
                std::chrono::milliseconds md5_timeout = kMD5Timeout, DiskLimits disk = {},
                DispatcherChecks checks = {});
  RegionManager(const RegionManager&) = delete;
  RegionManager& operator=(const RegionManager&) = delete;
  // Stops the guard and the checks; waits for verifications in progress.
  ~RegionManager() override;

  // A copy of every region, in the order added, after bringing the download
  // states up to date.
  RegionList GetActiveRegions() override;

  // Starts downloading "planetURL" into the file of the downloads directory
  // that its URL names (aria2 names it when the URL names none) and records
  // the region as "downloading". The ID, names and URLs are taken as they
  // come. Errors: refusals (wrapping kErrRefused) as RefuseFileChange gives
  // them for that file with kDownload, such as "file %s is the extract the
  // Overpass server is using; it cannot be downloaded again until another
  // region is served" (aria2 would rewrite it in place), "region %s is
  // already added", "too many regions (at most 1000)", "failed to start
  // download: %w" (nothing recorded).
  Result<RegionState> AddRegion(const std::string& regionID, const std::string& planetURL,
                                const std::string& diffURL, const std::string& name,
                                const std::string& nameEn, const std::string& approxSize,
                                const std::string& proxy) override;
  // AddRegion with the whole planet's definition (recorded without the
  // planet flag).
  Result<RegionState> AddPlanetRegion(const std::string& proxy) override;

  // Forgets the region, stopping its download if that is still live. With
  // kKeep files on disk are left alone; with kDelete its extract (the
  // downloaded file, or the one being written) and the extract's ".aria2"
  // control file are deleted too, once aria2 has let go of them. Errors:
  // "region %s not found"; refusals (wrapping kErrRefused, nothing
  // changed) as RefuseDeletion gives them, the served extract counting as
  // in use; after removal, wrapping kErrNotWritten, "region %s was removed
  // but its file was not deleted: %w".
  Status RemoveRegion(const std::string& regionID, FileRemoval files) override;

  // Starts a download of "url" that belongs to no region, into the file of
  // the downloads directory that its URL names (aria2 names it when the URL
  // names none); returns its GID. Errors: "file %s already exists"
  // (wrapping kErrRefused; aria2 would take it for a partial download),
  // aria2's.
  Result<std::string> AddDownload(const std::string& url, const std::string& proxy) override;

  // Removes aria2's download "gid" and deletes its files and their control
  // files, which no region may use. Errors: aria2's; refusals as above
  // (nothing changed); after removal, wrapping kErrNotWritten, "download
  // %s was removed but its file was not deleted: %w".
  Status RemoveDownloadAndFiles(const std::string& gid) override;

  // Stops every running download that cannot fit, and settles those aria2
  // failed for want of space (see above). Errors of aria2 make it do
  // nothing; an unknown free space refuses only impossible lengths.
  void GuardDownloadSpace() EXCLUDES(mu_);
  // Removes from aria2 every running download whose file, as aria2 first
  // reports it, may not be downloaded over (RefuseFileChange with
  // kDownload; a region's own extract is its download's), failing its
  // region for that reason, and leaves the file as it is. Runs before the
  // space check in each pass of the guard.
  void GuardDownloadFiles() EXCLUDES(mu_);

  // While a region is active, asks supervisord for the dispatcher's state
  // and starts it when DecideDispatcherStart says so (see above); waits for
  // a restart under way first. Does nothing without supervisord.
  void CheckDispatcher() EXCLUDES(mu_, talk_mu_);

  // Makes the downloaded region the active one: region.conf (and
  // preprocess.sh) are written, the previously active one goes back to
  // "downloaded", the state is saved and the dispatcher restarted in the
  // background (a failed restart is only logged). The active region may be
  // activated again while the Overpass side does not serve it and imports
  // nothing (its import failed or was stopped). Errors: "region %s not
  // found", "region %s is not in downloaded state (current: %s)", "not
  // enough disk space in %s: about %s needed, %s free" (its database surely
  // does not fit beside the served one; wrapping kErrRefused); and,
  // wrapping kErrNotWritten, "failed to write preprocess.sh: %w", "failed
  // to write region.conf: %w", "failed to save region state: %w", after
  // which the files and the list are as they were.
  Status ActivateRegion(const std::string& regionID) override;

  // Downloads the extract of the served (or active) region anew, to import
  // it again. The new file is written beside the old one, as the URL's
  // file name with ".new" appended (a leftover of an earlier attempt and
  // its control file are deleted first); the region is "downloading" with
  // "reimport" set and "replaced_path" naming the old extract, which stays
  // its extract meanwhile. Once the download is verified, the new file is
  // renamed to the URL's file name (replacing the old extract, which is
  // deleted too when it lies elsewhere in the downloads directory) and the
  // region activated, as ActivateRegion would; a refusal then is only
  // logged ("Region %s was downloaded again but not activated: %v") and,
  // when the new file could not take the old one's place, fails the region
  // for it. A download that fails leaves the old extract the region's. The
  // database keeps answering queries meanwhile. Errors: "failed to start
  // download: not connected to aria2" (nothing changed), "region %s not
  // found", those of RefuseReimport, "region %s cannot be downloaded again:
  // its URL %s is not an http, https or ftp URL" (a region rebuilt from
  // region.conf keeps its "file://" URL), refusals to delete the leftover
  // and to replace the old extract (as RefuseFileChange gives them; the
  // region's own served extract is not one), "failed to start download: %w" (the
  // region stays as it was), and "region %s changed while its download was
  // started" (the new download is removed); wrapping kErrNotWritten,
  // "region %s was not downloaded again: %w" (a leftover could not be
  // deleted). Every refusal comes before anything changes.
  Status ReimportRegion(const std::string& regionID) override;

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
    std::string file_name;  // the file its download writes, looked for when aria2 loses it
  };
  // How many downloads one region's download may be followed through.
  static constexpr int kMaxFollowedDownloads = 4;
  // How long a read waits for the refresh it started before answering from
  // the state last applied.
  static constexpr std::chrono::seconds kRefreshWait{1};
  // How often the guard looks while a new download has no known length
  // (aria2 learns it from the first answer of the server), and for how long
  // after first seeing one.
  static constexpr std::chrono::milliseconds kFirstLookPoll{100};
  static constexpr std::chrono::seconds kFirstLookFor{30};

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
  // a verification, activates a re-imported region; sets "*save" when the
  // state file must be written.
  void apply(RegionState& r, const Decision& d, bool* save) REQUIRES(mu_);
  // Why the file aria2 reports for the download of "t" may not be written,
  // or nothing.
  std::optional<std::string> refuseReportedFile(const Tracked& t, const Sighting& s) REQUIRES(mu_);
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
  void restartDispatcher(const std::string& regionID) EXCLUDES(mu_, talk_mu_);
  // Makes "r" the active region (see ActivateRegion); "loader" is the
  // loader's state read just before.
  Status activate(RegionState& r, const std::optional<LoaderState>& loader) REQUIRES(mu_);
  std::string localPathOf(const RegionState& r) const;
  // The path of the file a download of "planetURL" is given to write: the
  // file its URL names, in the downloads directory; nothing when it names
  // none (aria2 then names it).
  std::optional<std::string> downloadTarget(const std::string& planetURL) const;
  // The path a re-import of "r" downloads to: downloadTarget with ".new"
  // appended; nothing when its URL names no file.
  std::optional<std::string> reimportTarget(const RegionState& r) const;
  // The file a download tracked for "r" writes, by name.
  std::string downloadFileName(const RegionState& r) const;
  // What region.conf asks for when "r" is active.
  AskedRegion askedFor(const RegionState& r) const;
  // Tells replies what the loader says of the regions, and restarts the
  // dispatcher again when the loader works on something else than the
  // active region without an import running (a lost restart), with back-off.
  void takeUpFromLoader(std::vector<RegionState>& regions, const LoaderState& loader) REQUIRES(mu_);

  // The disk (disk.cpp).
  // What every judgement of a file knows beside the file: "owner" is the
  // region whose extract it is ("" for none); every other region's extract
  // counts as used. With "replacing", the owner's extract is to be replaced
  // by its new download: its being active or served does not keep it.
  FileFacts factsBeside(const std::string& owner, bool replacing) REQUIRES(mu_);
  // The files among "paths" (with their control files) that exist, or why
  // one of them may not be deleted (FileFacts as factsBeside gives them).
  Result<std::vector<std::string>> judgeDeletion(const std::vector<std::string>& paths,
                                                 const std::string& owner, bool replacing = false)
      REQUIRES(mu_);
  // Why a download of "owner" (the region whose download it is, "" for
  // none) may not write the file at "path", or nothing.
  std::optional<std::string> refuseDownloadOver(const std::string& path, const std::string& owner)
      REQUIRES(mu_);
  // "path" with every link resolved; nothing when it does not exist.
  std::optional<std::string> resolve(const std::string& path) const;
  // resolve, or for a file that does not exist, its directory resolved and
  // its name; nothing when neither is there.
  std::optional<std::string> resolvePlanned(const std::string& path) const;
  // Fills in what "facts" tell of the file at "path" itself.
  void describe(const std::string& path, FileFacts& facts) const;
  // The files the verified download of a re-import of "r" replaces: the
  // one of its URL's name, and its present extract when that lies
  // elsewhere in the downloads directory.
  std::vector<std::string> replacedFiles(const RegionState& r) const;
  // Moves the verified download of the re-imported region "r" into the
  // place of its old extract (replaced_path), deleting that one when it
  // lies elsewhere; "r" then names the file in place.
  Status replaceExtract(RegionState& r) REQUIRES(mu_);
  // Waits a few seconds at most until aria2 runs "gid" no more, so that it
  // writes none of its files after they are deleted.
  void waitStopped(const std::string& gid) EXCLUDES(mu_);
  // Deletes the files; the first failure. Takes no lock.
  Status deleteFiles(const std::vector<std::string>& paths);
  // judgeDeletion, then deleteFiles of what may go.
  Status deleteJudged(const std::vector<std::string>& paths, const std::string& owner)
      EXCLUDES(mu_);
  // The room the database of "r" needs against "free" (the database
  // directory's, nothing when unknown).
  DatabaseSpace databaseSpace(const RegionState& r, std::optional<int64_t> free) const;
  // Marks in "regions" (copies for a reply) the regions that may be
  // activated and whose database may not fit.
  void noteDatabaseSpace(std::vector<RegionState>& regions,
                         const std::optional<LoaderState>& loader) const;
  // The guard's pass (guardLoop): settles the downloads aria2 failed for
  // want of space, then runs the checks of GuardDownloadFiles and
  // GuardDownloadSpace on one fetch of aria2's active list; returns the
  // running downloads whose length aria2 does not know yet.
  std::vector<std::string> guardDownloads() EXCLUDES(mu_);
  // The checks of GuardDownloadFiles and GuardDownloadSpace on aria2's
  // active list: guardFiles returns the GIDs it stopped, guardSpace those
  // whose length aria2 does not know yet.
  std::set<std::string> guardFiles(const std::vector<DownloadInfo>& active) EXCLUDES(mu_);
  std::vector<std::string> guardSpace(const std::vector<DownloadInfo>& active) EXCLUDES(mu_);
  // Settles every download aria2 failed for want of space, whoever
  // started it (settleNoSpace).
  void settleFailedForSpace() EXCLUDES(mu_);
  // Logs why "gid" stopped and fails its region for "reason" (or keeps the
  // reason for the region a refresh finds following it); returns the
  // region's ID, "" for none. aria2 is not told.
  std::string failDownload(const std::string& gid, const std::string& reason) EXCLUDES(mu_);
  // The region whose live download is "gid", "" for none.
  std::string ownerOf(const std::string& gid) REQUIRES(mu_);
  // failDownload, then removes the download "gid" from aria2; returns the
  // region's ID, "" for none.
  std::string stopDownload(const std::string& gid, const std::string& reason) EXCLUDES(mu_);
  // stopDownload, then deletes the download's file at "path" ("" for none)
  // and its control file once aria2 has let go of them.
  void stopForSpace(const std::string& gid, const std::string& path, const std::string& reason)
      EXCLUDES(mu_);
  // For "d", which aria2 failed for want of space: deletes its files, fails
  // its region with the guard's reason, then removes aria2's record of it.
  // One thread at a time settles a download; another returns at once.
  void settleNoSpace(const DownloadInfo& d) EXCLUDES(mu_);
  // Has the guard look at the downloads now: one was just started.
  void lookAtNewDownload() REQUIRES(mu_);
  void guardLoop() EXCLUDES(mu_);
  // Calls "work" every "interval" until the destructor runs.
  void repeat(std::chrono::milliseconds interval, void (RegionManager::*work)()) EXCLUDES(mu_);

  // Persistence (persistence.cpp).
  Status saveState() REQUIRES(mu_);
  void loadState() REQUIRES(mu_);
  void loadFromRegionConf() REQUIRES(mu_);

  // Null when no region has that ID.
  RegionState* find(const std::string& regionID) REQUIRES(mu_);
  // Null when no region is active.
  RegionState* activeRegion() REQUIRES(mu_);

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
  Clock* const clock_;
  const std::chrono::milliseconds md5_timeout_;
  const DiskLimits disk_;
  const DispatcherChecks checks_;

  // Held for every conversation with supervisord (a restart, a check), so
  // that a check never sees a restart half done. Taken before mu_.
  Mutex talk_mu_;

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
  std::chrono::system_clock::time_point next_restart_ GUARDED_BY(mu_);
  int restarts_pending_ GUARDED_BY(mu_) = 0;  // asked for and not yet over
  // What the checks found of the dispatcher, and whether the last one had
  // no answer.
  DispatcherWatch watch_ GUARDED_BY(mu_);
  bool check_unanswered_ GUARDED_BY(mu_) = false;
  // Downloads the service stopped that no region named then, with the
  // reason for the region a refresh finds following them.
  std::map<std::string, std::string> stopped_ GUARDED_BY(mu_);
  // Running downloads whose file aria2 has reported and the guard has
  // judged.
  std::set<std::string> files_checked_ GUARDED_BY(mu_);
  // Downloads failed for want of space whose settling is under way.
  std::set<std::string> settling_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // the destructor runs: the guard and check end
  bool look_now_ GUARDED_BY(mu_) = false;  // a download was started: the guard looks
  CondVar wake_{&mu_};                     // signalled when stopping_ or look_now_ is set

  // Last: their tasks use everything above, and they wait for them as they end.
  WorkerPool verifier_;
  WorkerPool refresher_{1};
  WorkerPool restarter_{1};  // one at a time, in the order asked
  std::thread guard_;        // runs guardLoop() when the guard interval is set
  std::thread checker_;      // runs CheckDispatcher() when the check interval is set
};

}  // namespace mapkeeper
