// The disk: running downloads checked against the free space of the
// downloads directory, the database's room at activation, and the deletion
// of downloaded files.

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/percent_encoding.h"
#include "region/region_manager.h"

namespace mapkeeper {
namespace {

// How long a removed download is given to let go of its files, and how
// often aria2 is asked meanwhile.
constexpr std::chrono::seconds kStopWait{5};
constexpr std::chrono::milliseconds kStopPoll{100};

// The path of the first file of "d" as aria2 reports it; "" while it does
// not know it yet.
std::string FirstFilePath(const DownloadInfo& d) {
  return d.files && !d.files->empty() ? d.files->front().path : "";
}

// The path a "file://" URL names, or nothing.
std::optional<std::string> FilePathOf(const std::string& url) {
  if (!url.starts_with("file://")) return std::nullopt;
  return DecodePercent(std::string_view(url).substr(7));
}

}  // namespace

//---- Running downloads: their files and their room

void RegionManager::GuardDownloadSpace() {
  settleFailedForSpace();
  Result<std::vector<DownloadInfo>> active = aria2_->GetActiveDownloads();
  if (active.ok()) (void)guardSpace(*active);
}

void RegionManager::GuardDownloadFiles() {
  Result<std::vector<DownloadInfo>> active = aria2_->GetActiveDownloads();
  if (active.ok()) (void)guardFiles(*active);
}

std::vector<std::string> RegionManager::guardDownloads() {
  settleFailedForSpace();
  Result<std::vector<DownloadInfo>> active = aria2_->GetActiveDownloads();
  if (!active.ok()) return {};
  const std::set<std::string> stopped = guardFiles(*active);
  std::erase_if(*active, [&](const DownloadInfo& d) { return stopped.contains(d.gid); });
  return guardSpace(*active);
}

std::set<std::string> RegionManager::guardFiles(const std::vector<DownloadInfo>& active) {
  std::vector<std::pair<std::string, std::string>> refused;  // GID, reason
  {
    MutexLock lock(&mu_);
    std::set<std::string> running;
    for (const DownloadInfo& d : active) {
      running.insert(d.gid);
      const std::string path = FirstFilePath(d);
      // Judged once, at aria2's first report of the file.
      if (path.empty() || !files_checked_.insert(d.gid).second) continue;
      if (std::optional<std::string> refusal = refuseDownloadOver(path, ownerOf(d.gid))) {
        refused.emplace_back(d.gid, *refusal);
      }
    }
    std::erase_if(files_checked_, [&](const std::string& gid) { return !running.contains(gid); });
  }
  std::set<std::string> stopped;
  for (const auto& [gid, reason] : refused) {
    (void)stopDownload(gid, reason);  // the file stays as it is
    stopped.insert(gid);
  }
  return stopped;
}

std::vector<std::string> RegionManager::guardSpace(const std::vector<DownloadInfo>& active) {
  std::vector<std::string> unmeasured;
  for (const DownloadInfo& d : active) {
    if (d.total_length.empty() || d.total_length == "0") unmeasured.push_back(d.gid);
  }
  if (active.empty()) return unmeasured;
  // An unknown free space still refuses what no disk holds.
  Result<int64_t> free = fs_->FreeSpace(downloads_path_);
  for (const DownloadRefusal& refused :
       DecideDownloadSpace(active, free.ok() ? std::optional<int64_t>(*free) : std::nullopt,
                           disk_.downloads_min_free)) {
    auto d = std::find_if(active.begin(), active.end(),
                          [&](const DownloadInfo& info) { return info.gid == refused.gid; });
    stopForSpace(refused.gid, FirstFilePath(*d),
                 refused.impossible_length
                     ? ImpossibleLength(*refused.impossible_length)
                     : NotEnoughSpace(downloads_path_, refused.needed, refused.free));
  }
  return unmeasured;
}

void RegionManager::settleFailedForSpace() {
  // What aria2 failed for want of space, whoever started it.
  Result<std::vector<DownloadInfo>> stopped = aria2_->GetStoppedDownloads();
  if (!stopped.ok()) return;
  for (const DownloadInfo& d : *stopped) {
    if (FailedForSpace(d)) settleNoSpace(d);
  }
}

std::string RegionManager::failDownload(const std::string& gid, const std::string& reason) {
  Log("Download GID " + gid + " stopped: " + reason);
  MutexLock lock(&mu_);
  const std::string owner = ownerOf(gid);
  if (RegionState* r = find(owner)) {
    bool save = false;
    apply(*r, DecideOnDownload(*r, Sighting{.stopped_because = reason}), &save);
    if (save) (void)saveState();  // a failure is logged
  } else if (stopped_.size() < kMaxRegions) {
    // A download that a region's download continued as (a torrent's
    // extract) is known by its region only once a refresh follows it.
    stopped_[gid] = reason;
  }
  return owner;
}

std::string RegionManager::ownerOf(const std::string& gid) {
  for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
    if (r.download_gid == gid && r.DownloadLive()) return r.region.id;
  }
  return "";
}

std::string RegionManager::stopDownload(const std::string& gid, const std::string& reason) {
  // The region fails first, so that a refresh does not take the removed
  // download for a lost one.
  const std::string owner = failDownload(gid, reason);
  (void)aria2_->RemoveDownload(gid);
  return owner;
}

void RegionManager::stopForSpace(const std::string& gid, const std::string& path,
                                 const std::string& reason) {
  const std::string owner = stopDownload(gid, reason);
  waitStopped(gid);
  // The download's own files, under the rules of every deletion.
  if (!path.empty()) (void)deleteJudged({path}, owner);
}

void RegionManager::settleNoSpace(const DownloadInfo& d) {
  std::string owner;
  {
    MutexLock lock(&mu_);
    if (!settling_.insert(d.gid).second) return;  // another thread has it
    owner = ownerOf(d.gid);
  }
  // aria2 has closed the files of a failed download. Their room counts as
  // free in the reason, since they go.
  if (const std::string path = FirstFilePath(d); !path.empty()) {
    (void)deleteJudged({path}, owner);
  }
  Result<int64_t> free = fs_->FreeSpace(downloads_path_);
  (void)failDownload(
      d.gid, free.ok()
                 ? NotEnoughSpace(downloads_path_, NeededAfresh(d, disk_.downloads_min_free), *free)
                 : d.error_message);
  // Its record goes last: until then a refresh leaves the region to this.
  (void)aria2_->RemoveDownload(d.gid);
  MutexLock lock(&mu_);
  settling_.erase(d.gid);
}

void RegionManager::lookAtNewDownload() {
  look_now_ = true;
  wake_.SignalAll();
}

void RegionManager::guardLoop() {
  // Downloads whose length aria2 did not know yet, since when: they are
  // looked at often until it does, so that a fast one is judged before it
  // has written much, for a while.
  std::map<std::string, std::chrono::steady_clock::time_point> unmeasured;
  for (;;) {
    {
      MutexLock lock(&mu_);
      const auto now = std::chrono::steady_clock::now();
      const bool measuring = std::any_of(unmeasured.begin(), unmeasured.end(), [&](const auto& u) {
        return now - u.second < kFirstLookFor;
      });
      const auto next = now + (measuring ? kFirstLookPoll : disk_.guard_interval);
      while (!stopping_ && !look_now_ && wake_.WaitUntil(next)) {
      }
      if (stopping_) return;
      look_now_ = false;
    }
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    for (const std::string& gid : guardDownloads()) {
      auto since = unmeasured.find(gid);
      seen[gid] = since != unmeasured.end() ? since->second : std::chrono::steady_clock::now();
    }
    unmeasured.swap(seen);
  }
}

//---- The database's room

DatabaseSpace RegionManager::databaseSpace(const RegionState& r,
                                           std::optional<int64_t> free) const {
  std::optional<int64_t> size;
  if (Result<std::string> file = fs_->RealPath(localPathOf(r)); file.ok()) {
    if (Result<EntryInfo> info = fs_->LinkInfo(*file); info.ok() && info->is_regular) {
      size = info->size;
    }
  }
  return EstimateDatabaseSpace(size, free);
}

void RegionManager::noteDatabaseSpace(std::vector<RegionState>& regions,
                                      const std::optional<LoaderState>& loader) const {
  std::optional<std::optional<int64_t>> free;  // asked for once, when needed
  for (RegionState& r : regions) {
    if (!MayActivate(r, loader)) continue;
    if (!free) {
      Result<int64_t> bytes = fs_->FreeSpace(db_path_);
      free = bytes.ok() ? std::optional<int64_t>(*bytes) : std::nullopt;
    }
    DatabaseSpace space = databaseSpace(r, *free);
    if (space.fit != Fit::kFits) r.db_space = space;
  }
}

//---- Deleting downloaded files

FileFacts RegionManager::factsBeside(const std::string& owner, bool replacing) {
  FileFacts facts;
  facts.downloads_root = resolve(downloads_path_).value_or(downloads_path_);
  if (std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_)) {
    // The served database does not read its extract: the owner's may be
    // replaced unless an import reads it.
    const bool owner_served = loader->served && loader->served->region == owner;
    for (const std::optional<ExtractIdentity>& used :
         {replacing && owner_served ? std::nullopt : loader->served,
          loader->Importing() ? loader->asked : std::nullopt}) {
      std::optional<std::string> path = used ? FilePathOf(used->url) : std::nullopt;
      // Named, not only present: a file downloaded to that name would be
      // taken for the served region's new extract.
      std::optional<std::string> resolved = path ? resolvePlanned(*path) : std::nullopt;
      if (resolved) facts.in_use.push_back(*resolved);
    }
  }
  for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
    std::optional<std::string> extract = resolve(localPathOf(r));
    if (!extract) continue;
    if (r.status == RegionStatus::kActive && !(replacing && r.region.id == owner)) {
      facts.active.emplace(r.region.id, *extract);
    }
    if (r.region.id != owner) facts.users.emplace_back(r.region.id, *extract);
  }
  return facts;
}

std::optional<std::string> RegionManager::resolve(const std::string& path) const {
  Result<std::string> resolved = fs_->RealPath(path);
  return resolved.ok() ? std::optional<std::string>(*resolved) : std::nullopt;
}

std::optional<std::string> RegionManager::resolvePlanned(const std::string& path) const {
  if (std::optional<std::string> resolved = resolve(path)) return resolved;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::optional<std::string> dir = resolve(slash == 0 ? "/" : path.substr(0, slash));
  if (!dir) return std::nullopt;
  return JoinPath(*dir, path.substr(slash + 1));
}

void RegionManager::describe(const std::string& path, FileFacts& facts) const {
  facts.path = path;
  facts.resolved = resolve(path);
  if (!facts.resolved) return;
  Result<EntryInfo> info = fs_->LinkInfo(*facts.resolved);
  facts.regular = info.ok() && info->is_regular;
}

Result<std::vector<std::string>> RegionManager::judgeDeletion(const std::vector<std::string>& paths,
                                                              const std::string& owner,
                                                              bool replacing) {
  FileFacts facts = factsBeside(owner, replacing);
  std::vector<std::string> doomed;
  for (const std::string& path : paths) {
    for (const std::string& file : {path, path + ".aria2"}) {
      describe(file, facts);
      if (!facts.resolved) continue;  // nothing there to delete
      if (std::optional<std::string> refusal = RefuseFileChange(facts, FileChange::kDelete)) {
        return Refused(*refusal);
      }
      doomed.push_back(*facts.resolved);
    }
  }
  return doomed;
}

std::optional<std::string> RegionManager::refuseDownloadOver(const std::string& path,
                                                             const std::string& owner) {
  FileFacts facts = factsBeside(owner, false);
  describe(path, facts);
  if (!facts.resolved) {
    // Judged as the file the download creates.
    facts.resolved = resolvePlanned(path);
    facts.regular = true;
  }
  return RefuseFileChange(facts, FileChange::kDownload);
}

std::vector<std::string> RegionManager::replacedFiles(const RegionState& r) const {
  std::vector<std::string> files;
  std::optional<std::string> target = downloadTarget(r.region.planet_url);
  if (target) files.push_back(*target);
  const std::string current = localPathOf(r);
  if (current != target && IsInsideDir(current, downloads_path_)) files.push_back(current);
  return files;
}

Status RegionManager::replaceExtract(RegionState& r) {
  const std::string fresh = r.download_path;
  const std::string place = downloadTarget(r.region.planet_url).value_or(fresh);
  std::vector<std::string> replaced = replacedFiles(r);  // while r still names the old one
  r.replaced_path.clear();
  std::erase(replaced, fresh);
  Result<std::vector<std::string>> judged = judgeDeletion(replaced, r.region.id, true);
  if (!judged.ok()) return judged.error();
  if (fresh != place) {
    if (Status moved = fs_->Rename(fresh, place); !moved.ok()) return moved;
    Log("Moved " + fresh + " to " + place);
    r.download_path = place;
  }
  // The rename replaced the file in place; what else the new file replaces goes.
  std::erase(judged.value(), resolve(place).value_or(""));
  (void)deleteFiles(*judged);  // a failure is logged; the new extract is in place
  return {};
}

void RegionManager::waitStopped(const std::string& gid) {
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::optional<DownloadInfo>> d = aria2_->TellStatus(gid);
    if (!d.ok() || !d->has_value()) return;
    const std::string& status = (*d)->status;
    if (status != "active" && status != "waiting" && status != "paused") return;
    std::this_thread::sleep_for(kStopPoll);
  }
}

Status RegionManager::deleteFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Status removed = fs_->RemoveFile(path);
    if (!removed.ok() && !removed.error().Is(kErrNotExist)) {
      Log("Failed to delete " + path + ": " + removed.error().message());
      return removed;
    }
    if (removed.ok()) Log("Deleted " + path);
  }
  return {};
}

Status RegionManager::deleteJudged(const std::vector<std::string>& paths,
                                   const std::string& owner) {
  std::vector<std::string> doomed;
  {
    MutexLock lock(&mu_);
    Result<std::vector<std::string>> judged = judgeDeletion(paths, owner);
    if (!judged.ok()) return judged.error();
    doomed = std::move(judged.value());
  }
  return deleteFiles(doomed);
}

Status RegionManager::RemoveDownloadAndFiles(const std::string& gid) {
  Result<std::optional<DownloadInfo>> d = aria2_->TellStatus(gid);
  if (!d.ok()) return d.error();
  if (!d->has_value()) return aria2_->RemoveDownload(gid);  // aria2's own "not found"
  std::vector<std::string> paths;
  for (const FileInfo& f : (*d)->files.value_or(std::vector<FileInfo>{})) {
    if (!f.path.empty()) paths.push_back(f.path);
  }
  {
    // Refused before anything changes.
    MutexLock lock(&mu_);
    if (Result<std::vector<std::string>> judged = judgeDeletion(paths, ""); !judged.ok()) {
      return judged.error();
    }
  }
  if (Status removed = aria2_->RemoveDownload(gid); !removed.ok()) return removed;
  waitStopped(gid);
  if (Status deleted = deleteJudged(paths, ""); !deleted.ok()) {
    return NotWritten("download " + gid + " was removed but its file was not deleted: ",
                      deleted.error());
  }
  return {};
}

}  // namespace mapkeeper
