// Download tracking: bringing each region's status up to date with what
// aria2 reports about its download, and verifying finished extracts.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.h"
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

// aria2's three lists, asked for once per refresh.
bool RegionManager::isTracked(const RegionState& r) const {
  return !r.download_gid.empty() &&
         (r.status == kStatusDownloading || r.status == kStatusWaiting) &&
         verifying_.count(r.download_gid) == 0;
}

void RegionManager::refreshDownloadStatuses() {
  if (!regions_ || std::none_of(regions_->begin(), regions_->end(),
                                [&](const RegionState& r) { return isTracked(r); })) {
    return;
  }
  DownloadLists lists = aria2_->GetAllDownloads();
  const bool all_lists = lists.active.ok() && lists.stopped.ok() && lists.waiting.ok();

  bool save = false;
  for (RegionState& r : *regions_) {
    if (!isTracked(r)) continue;
    if (const DownloadInfo* d = FindGid(lists.active, r.download_gid)) {
      save |= applyAria2State(r, Seen::kActive, *d);
    } else if (const DownloadInfo* d = FindGid(lists.stopped, r.download_gid)) {
      save |= applyAria2State(r, Seen::kStopped, *d);
    } else if (const DownloadInfo* d = FindGid(lists.waiting, r.download_gid)) {
      save |= applyAria2State(r, Seen::kWaiting, *d);
    } else if (all_lists) {
      // The lists hold only the oldest 100 waiting and stopped downloads:
      // ask about this one before calling it missing.
      Result<std::optional<DownloadInfo>> status = aria2_->TellStatus(r.download_gid);
      if (!status.ok()) continue;  // unknown for now; looked at again next time
      if (!status->has_value()) {
        save |= applyAria2State(r, Seen::kMissing, DownloadInfo{});
        continue;
      }
      const DownloadInfo& d = **status;
      Seen seen = d.status == "active"                            ? Seen::kActive
                  : d.status == "waiting" || d.status == "paused" ? Seen::kWaiting
                                                                  : Seen::kStopped;
      save |= applyAria2State(r, seen, d);
    }
  }
  if (save) saveState();
}

bool RegionManager::applyAria2State(RegionState& r, Seen seen, const DownloadInfo& d) {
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
      return true;
    case Seen::kMissing:
      onMissing(r);
      return true;
  }
  return false;
}

bool RegionManager::onComplete(RegionState& r, const DownloadInfo& d) {
  const std::string& url = r.region.planet_url;
  if (d.files && !d.files->empty() && !d.files->front().path.empty()) {
    r.download_path = d.files->front().path;
  } else {
    r.download_path = JoinPath(d.dir, BaseName(url));
  }
  if (!url.empty() && !url.ends_with(".torrent")) {
    startVerification(r);
    return false;  // saved when the verification is recorded
  }
  if (!url.empty()) {
    Log("BitTorrent download, skipping MD5 verification for " + BaseName(r.download_path));
  }
  r.status = kStatusDownloaded;
  return true;
}

void RegionManager::onMissing(RegionState& r) {
  std::string name = BaseName(r.region.planet_url);
  if (IsFinishedFile(*fs_, downloads_path_, name)) {
    Log("Download GID " + r.download_gid + " not in aria2 but file " + name +
        " exists on disk, marking as downloaded");
    r.download_path = JoinPath(downloads_path_, name);
    r.status = kStatusDownloaded;
    return;
  }
  Log("Download GID " + r.download_gid + " not found in aria2 and file " + name + " not on disk");
  r.status = kStatusError;
  r.download_name = "download lost";
}

void RegionManager::startVerification(const RegionState& r) {
  verifying_.insert(r.download_gid);
  verifier_.Submit([this, gid = r.download_gid, md5_url = r.region.planet_url + ".md5",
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
