// Download tracking: bringing each region's status up to date with what
// aria2 reports about its download, and verifying finished extracts.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/percent_encoding.h"
#include "region/md5_check.h"
#include "region/region_manager.h"

namespace mapkeeper {
namespace {

// A signed decimal integer, the whole text, or nothing.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

int64_t calcProgress(const std::string& completed, const std::string& total) {
  std::optional<int64_t> done = ParseInt(completed);
  std::optional<int64_t> all = ParseInt(total);
  if (!done || !all || *all <= 0) return 0;
  double percent = std::trunc(static_cast<double>(*done) / static_cast<double>(*all) * 100.0);
  return percent > 100 ? 100 : static_cast<int64_t>(percent);
}

bool RegionManager::isTracked(const RegionState& r) const {
  return !r.download_gid.empty() &&
         (r.status == kStatusDownloading || r.status == kStatusWaiting) &&
         verifying_.count(r.download_gid) == 0;
}

bool RegionManager::anyTracked() const {
  return regions_ && std::any_of(regions_->begin(), regions_->end(),
                                 [&](const RegionState& r) { return isTracked(r); });
}

void RegionManager::refreshDownloadStatuses() {
  // What to ask about, as the list stands now.
  std::vector<Tracked> tracked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
      if (isTracked(r))
        tracked.push_back({r.region.id, r.download_gid, r.status, r.region.planet_url});
    }
  }

  // Ask aria2 and look at the disk without the lock: a peer that hangs
  // holds up this refresh only.
  DownloadLists lists = aria2_->GetAllDownloads();
  std::vector<Observation> observed;
  for (const Tracked& t : tracked) observed.push_back(observe(t, lists));

  // Apply what was seen to the regions that are still as they were.
  std::lock_guard<std::mutex> lock(mu_);
  bool save = false;
  for (size_t i = 0; i < tracked.size(); ++i) {
    RegionState* r = find(tracked[i].id);
    if (r == nullptr || r->download_gid != tracked[i].gid || r->status != tracked[i].status ||
        !isTracked(*r)) {
      continue;
    }
    save |= applyObservation(*r, observed[i]);
  }
  if (save) saveState();
  refreshing_ = false;
  ++refreshes_;
  refreshed_.notify_all();
}

RegionManager::Observation RegionManager::observe(const Tracked& t, const DownloadLists& lists) {
  // A download that aria2 followed with another (a ".torrent" with the
  // extract it describes) is tracked on: a metalink may even lead to a
  // torrent. The bound keeps a cycle in aria2's answers from spinning.
  Observation o;
  std::string gid = t.gid;
  for (int step = 0; step < kMaxFollowedDownloads; ++step) {
    o.found = findDownload(gid, lists);
    if (!o.found) return o;  // unknown for now; looked at again next time
    const DownloadInfo& d = o.found->info;
    if (o.found->seen == Seen::kStopped && d.status == "complete" && !d.followed_by.empty()) {
      gid = d.followed_by.front();
      o.followed.push_back(gid);
      o.found.reset();
      continue;
    }
    if (o.found->seen == Seen::kMissing ||
        (o.found->seen == Seen::kStopped && d.status == "removed")) {
      o.file_on_disk = IsFinishedFile(*fs_, downloads_path_, BaseName(t.planet_url));
    }
    return o;
  }
  return o;
}

bool RegionManager::applyObservation(RegionState& r, const Observation& o) {
  bool save = false;
  for (const std::string& gid : o.followed) {
    Log("Download GID " + r.download_gid + " continues as download GID " + gid);
    r.download_gid = gid;
    save = true;
  }
  if (!o.found) return save;
  return applyAria2State(r, o.found->seen, o.found->info, o.file_on_disk) || save;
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

bool RegionManager::applyAria2State(RegionState& r, Seen seen, const DownloadInfo& d,
                                    bool file_on_disk) {
  switch (seen) {
    case Seen::kActive:
    case Seen::kWaiting:
      r.status = seen == Seen::kActive ? kStatusDownloading : kStatusWaiting;
      r.download_progress = calcProgress(d.completed_length, d.total_length);
      return false;
    case Seen::kStopped:
      if (d.status == "complete") return onComplete(r, d);
      if (d.status == "error") {
        r.status = kStatusError;
        r.download_name = d.error_message;
      }
      // Removed outside the service: as good as lost.
      if (d.status == "removed") onMissing(r, file_on_disk);
      return true;
    case Seen::kMissing:
      onMissing(r, file_on_disk);
      return true;
  }
  return false;
}

bool RegionManager::onComplete(RegionState& r, const DownloadInfo& d) {
  if (d.files && !d.files->empty() && !d.files->front().path.empty()) {
    r.download_path = d.files->front().path;
  } else {
    r.download_path = JoinPath(d.dir, BaseName(r.region.planet_url));
  }
  return onFinished(r);
}

void RegionManager::onMissing(RegionState& r, bool file_on_disk) {
  std::string name = BaseName(r.region.planet_url);
  if (file_on_disk) {
    // Any file of that name may lie there: it is judged like a download
    // that aria2 finished.
    Log("Download GID " + r.download_gid + " not in aria2 but file " + name +
        " exists on disk, verifying it");
    r.download_path = JoinPath(downloads_path_, name);
    onFinished(r);
    return;
  }
  Log("Download GID " + r.download_gid + " not found in aria2 and file " + name + " not on disk");
  r.status = kStatusError;
  r.download_name = "download lost";
}

bool RegionManager::onFinished(RegionState& r) {
  const std::string& url = r.region.planet_url;
  if (url.empty()) {
    r.status = kStatusDownloaded;
    return true;
  }
  std::string file = BaseName(r.download_path);
  if (!url.ends_with(".torrent")) {
    startVerification(r, url + ".md5");
    return false;  // saved when the verification is recorded
  }
  if (file.ends_with(".torrent")) {
    // The torrent itself, which aria2 was not asked to follow.
    Log("BitTorrent download, skipping MD5 verification for " + file);
    r.status = kStatusDownloaded;
    return true;
  }
  // The extract a torrent described: the server publishes its MD5 file
  // beside the torrent, under the extract's own name.
  startVerification(r, url.substr(0, url.rfind('/') + 1) + EncodePercent(file, "") + ".md5");
  return false;
}

void RegionManager::startVerification(const RegionState& r, std::string md5_url) {
  verifying_.insert(r.download_gid);
  verifier_.Submit([this, gid = r.download_gid, md5_url = std::move(md5_url),
                    path = r.download_path] {
    // Hashing gigabytes is background work: under the idle policy this
    // thread runs only on CPU time that nothing else wants, and gives way
    // the moment a request's thread wakes (a thread merely at the lowest
    // priority keeps the CPU until its time slice ends). The verifier's
    // threads run nothing else.
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    Status outcome = verifyMD5(*http_, md5_url, path, md5_timeout_);
    std::lock_guard<std::mutex> lock(mu_);
    verifying_.erase(gid);
    // The region may have been removed while the hash ran.
    if (!regions_) return;
    for (RegionState& r : *regions_) {
      if (r.download_gid == gid && (r.status == kStatusDownloading || r.status == kStatusWaiting)) {
        recordVerification(r, outcome);
        saveState();
        return;
      }
    }
  });
}

void RegionManager::recordVerification(RegionState& r, const Status& outcome) {
  std::string file = BaseName(r.download_path);
  if (outcome.ok()) {
    Log("MD5 verification passed for " + file);
  } else if (outcome.error().Is(errMD5NotFound)) {
    Log("No MD5 file available for " + file + ", skipping verification");
  } else {
    Log("MD5 verification failed for " + file + ": " + outcome.error().message());
    r.status = kStatusError;
    r.download_name = "MD5校验失败: " + outcome.error().message();
    return;
  }
  r.status = kStatusDownloaded;
}

}  // namespace mapkeeper
