// Download tracking: bringing each region's status up to date with what
// aria2 reports about its download, and verifying finished extracts.

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "common/log.h"
#include "region/md5_check.h"
#include "region/region_manager.h"

namespace mapkeeper {
namespace {

const DownloadInfo* FindGid(const Result<std::vector<DownloadInfo>>& list, const std::string& gid) {
  if (!list.ok()) return nullptr;
  for (const DownloadInfo& d : *list) {
    if (d.gid == gid) return &d;
  }
  return nullptr;
}

// A plain name of a file that aria2 has finished: no path, not a
// directory, and no control file of an unfinished download beside it.
bool IsFinishedFile(FileSystem& fs, const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  Result<EntryInfo> info = fs.LinkInfo(JoinPath(dir, name));
  if (!info.ok() || !info->is_regular) return false;
  return !fs.LinkInfo(JoinPath(dir, name + ".aria2")).ok();
}

}  // namespace

bool RegionManager::isTracked(const RegionState& r) const {
  return !r.download_gid.empty() && r.DownloadLive() && verifying_.count(r.download_gid) == 0;
}

bool RegionManager::anyTracked() const {
  if (!regions_) return false;
  for (const RegionState& r : *regions_) {
    if (isTracked(r)) return true;
  }
  return false;
}

void RegionManager::refreshDownloadStatuses() {
  // What to ask about, as the list stands now.
  std::vector<Tracked> tracked;
  {
    MutexLock lock(&mu_);
    for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
      if (isTracked(r)) {
        tracked.push_back(
            {r.region.id, r.download_gid, r.status, r.region.planet_url, downloadFileName(r)});
      }
    }
  }

  // Ask aria2 and look at the disk without the lock: a peer that hangs
  // holds up this refresh only.
  DownloadLists lists = aria2_->GetAllDownloads();
  std::vector<Sighting> observed;
  for (const Tracked& t : tracked) observed.push_back(observe(t, lists));
  // A download that found no room fails its region with the guard's reason.
  for (const Sighting& s : observed) {
    if (FailedForSpace(s.info)) settleNoSpace(s.info);
  }

  // Apply what was seen to the regions that are still as they were.
  std::vector<std::string> refused;  // running downloads of files they may not write
  {
    MutexLock lock(&mu_);
    bool save = false;
    for (size_t i = 0; i < tracked.size(); ++i) {
      RegionState* r = find(tracked[i].id);
      if (r == nullptr || r->download_gid != tracked[i].gid || r->status != tracked[i].status ||
          !isTracked(*r) || FailedForSpace(observed[i].info)) {
        continue;
      }
      // A download the service stopped that no region named yet (one it
      // followed another with) fails the region that now follows it.
      const std::string& gid =
          observed[i].followed.empty() ? tracked[i].gid : observed[i].followed.back();
      if (auto stopped = stopped_.find(gid); stopped != stopped_.end()) {
        observed[i].stopped_because = stopped->second;
        stopped_.erase(stopped);
      } else if (std::optional<std::string> refusal = refuseReportedFile(tracked[i], observed[i])) {
        Log("Download GID " + gid + " stopped: " + *refusal);
        observed[i].stopped_because = *refusal;
        if (observed[i].seen != Seen::kStopped) refused.push_back(gid);
      }
      apply(*r, DecideOnDownload(*r, observed[i]), &save);
    }
    if (save) (void)saveState();  // a failure is logged
    refreshing_ = false;
    ++refreshes_;
    refreshed_.SignalAll();
  }
  for (const std::string& gid : refused) (void)aria2_->RemoveDownload(gid);
}

std::optional<std::string> RegionManager::refuseReportedFile(const Tracked& t, const Sighting& s) {
  if (!s.seen || *s.seen == Seen::kMissing || !s.info.files || s.info.files->empty()) {
    return std::nullopt;
  }
  const std::string& path = s.info.files->front().path;
  if (path.empty()) return std::nullopt;  // not known yet
  return refuseDownloadOver(path, t.id);
}

Sighting RegionManager::observe(const Tracked& t, const DownloadLists& lists) {
  // A download that aria2 followed with another (a ".torrent" with the
  // extract it describes) is tracked on: a metalink may even lead to a
  // torrent. The bound keeps a cycle in aria2's answers from spinning.
  Sighting sighting;
  std::string gid = t.gid;
  for (int step = 0; step < kMaxFollowedDownloads; ++step) {
    std::optional<Found> found = findDownload(gid, lists);
    if (!found) return sighting;  // unknown for now
    const DownloadInfo& d = found->info;
    if (found->seen == Seen::kStopped && d.status == "complete" && !d.followed_by.empty()) {
      gid = d.followed_by.front();
      sighting.followed.push_back(gid);
      continue;
    }
    if (found->seen == Seen::kMissing || (found->seen == Seen::kStopped && d.status == "removed")) {
      if (IsFinishedFile(*fs_, downloads_path_, t.file_name)) {
        sighting.file_on_disk = JoinPath(downloads_path_, t.file_name);
      }
    }
    sighting.seen = found->seen;
    sighting.info = std::move(found->info);
    return sighting;
  }
  return sighting;
}

void RegionManager::apply(RegionState& r, const Decision& d, bool* save) {
  for (const std::string& line : d.effects.log) Log(line);
  r = d.next;
  if (d.effects.verify_md5_url) startVerification(r, *d.effects.verify_md5_url);
  *save |= d.effects.save;
  if (d.effects.activate) {
    const std::string id = r.region.id;
    const std::string old = r.replaced_path;
    Status replaced = replaceExtract(r);
    if (!replaced.ok()) {
      // The new file could not take the old one's place: the old one stays
      // the region's, and the region shows why.
      r.status = RegionStatus::kError;
      r.failure = replaced.error().message();
      if (!old.empty()) r.download_path = old;
      *save = true;
    }
    Status activated = replaced.ok() ? activate(r, ReadLoaderState(fs_, db_path_)) : replaced;
    if (!activated.ok()) {
      Log("Region " + id +
          " was downloaded again but not activated: " + activated.error().message());
    }
  }
}

std::optional<RegionManager::Found> RegionManager::findDownload(const std::string& gid,
                                                                const DownloadLists& lists) {
  if (const DownloadInfo* d = FindGid(lists.active, gid)) return Found{Seen::kActive, *d};
  if (const DownloadInfo* d = FindGid(lists.stopped, gid)) return Found{Seen::kStopped, *d};
  if (const DownloadInfo* d = FindGid(lists.waiting, gid)) return Found{Seen::kWaiting, *d};
  if (!lists.active.ok() || !lists.stopped.ok() || !lists.waiting.ok()) return std::nullopt;
  // The lists hold only the oldest 100 waiting and stopped downloads: ask
  // about this one before calling it missing.
  Result<std::optional<DownloadInfo>> status = aria2_->TellStatus(gid);
  if (!status.ok()) return std::nullopt;
  if (!status->has_value()) return Found{Seen::kMissing, DownloadInfo{}};
  const DownloadInfo& d = **status;
  Seen seen = d.status == "active"                            ? Seen::kActive
              : d.status == "waiting" || d.status == "paused" ? Seen::kWaiting
                                                              : Seen::kStopped;
  return Found{seen, d};
}

void RegionManager::startVerification(const RegionState& r, std::string md5_url) {
  verifying_.insert(r.download_gid);
  verifier_.Submit(
      [this, gid = r.download_gid, md5_url = std::move(md5_url), path = r.download_path] {
        // Hashing gigabytes is background work: under the idle policy this
        // thread runs only on CPU time that nothing else wants, and gives way
        // the moment a request's thread wakes (a thread merely at the lowest
        // priority keeps the CPU until its time slice ends). The verifier's
        // threads run nothing else.
        sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        Status outcome = verifyMD5(*http_, md5_url, path, md5_timeout_);
        MutexLock lock(&mu_);
        verifying_.erase(gid);
        // The region may have been removed while the hash ran.
        if (!regions_) return;
        for (RegionState& r : *regions_) {
          if (r.download_gid == gid && r.DownloadLive()) {
            bool save = false;
            apply(r, DecideOnVerification(r, outcome), &save);
            if (save) (void)saveState();  // a failure is logged
            return;
          }
        }
      });
}

}  // namespace mapkeeper
