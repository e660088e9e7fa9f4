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

// The path a "file://" URL names, or nothing.
std::optional<std::string> FilePathOf(const std::string& url) {
  if (!url.starts_with("file://")) return std::nullopt;
  return DecodePercent(std::string_view(url).substr(7));
}

}  // namespace

//---- Downloads that cannot fit

void RegionManager::GuardDownloadSpace() {
  Result<std::vector<DownloadInfo>> active = aria2_->GetActiveDownloads();
  if (!active.ok() || active->empty()) return;
  Result<int64_t> free = fs_->FreeSpace(downloads_path_);
  if (!free.ok()) return;
  for (const DownloadRefusal& refused :
       DecideDownloadSpace(*active, *free, disk_.downloads_min_free)) {
    auto d = std::find_if(active->begin(), active->end(),
                          [&](const DownloadInfo& info) { return info.gid == refused.gid; });
    const bool has_file = d->files && !d->files->empty() && !d->files->front().path.empty();
    stopForSpace(refused.gid, has_file ? d->files->front().path : "",
                 NotEnoughSpace(downloads_path_, refused.needed, refused.free));
  }
}

void RegionManager::stopForSpace(const std::string& gid, const std::string& path,
                                 const std::string& reason) {
  Log("Download GID " + gid + " stopped: " + reason);
  std::string owner;
  {
    // The region fails first, so that a refresh does not take the removed
    // download for a lost one.
    MutexLock lock(&mu_);
    std::vector<RegionState> none;
    for (RegionState& r : regions_ ? *regions_ : none) {
      if (r.download_gid != gid || !r.DownloadLive()) continue;
      r.status = RegionStatus::kError;
      r.failure = reason;
      owner = r.region.id;
      (void)saveState();  // a failure is logged
    }
    // A download that a region's download continued as (a torrent's
    // extract) is known by its region only once a refresh follows it.
    if (owner.empty() && stopped_for_space_.size() < kMaxRegions) stopped_for_space_[gid] = reason;
  }
  (void)aria2_->RemoveDownload(gid);
  waitStopped(gid);
  // The download's own files, under the rules of every deletion.
  if (!path.empty()) (void)deleteJudged({path}, owner);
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

Result<std::vector<std::string>> RegionManager::judgeDeletion(const std::vector<std::string>& paths,
                                                              const std::string& owner,
                                                              bool replacing) {
  auto resolve = [this](const std::string& path) -> std::optional<std::string> {
    Result<std::string> resolved = fs_->RealPath(path);
    return resolved.ok() ? std::optional<std::string>(*resolved) : std::nullopt;
  };
  DeletionFacts facts;
  facts.downloads_root = resolve(downloads_path_).value_or(downloads_path_);
  if (std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_)) {
    // The served database does not read its extract: the owner's may be
    // replaced unless an import reads it.
    const bool owner_served = loader->served && loader->served->region == owner;
    for (const std::optional<ExtractIdentity>& used :
         {replacing && owner_served ? std::nullopt : loader->served,
          loader->Importing() ? loader->asked : std::nullopt}) {
      std::optional<std::string> path = used ? FilePathOf(used->url) : std::nullopt;
      std::optional<std::string> resolved = path ? resolve(*path) : std::nullopt;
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

  std::vector<std::string> doomed;
  for (const std::string& path : paths) {
    for (const std::string& file : {path, path + ".aria2"}) {
      facts.path = file;
      facts.resolved = resolve(file);
      if (!facts.resolved) continue;  // nothing there to delete
      Result<EntryInfo> info = fs_->LinkInfo(*facts.resolved);
      facts.regular = info.ok() && info->is_regular;
      if (std::optional<std::string> refusal = RefuseDeletion(facts)) return Refused(*refusal);
      doomed.push_back(*facts.resolved);
    }
  }
  return doomed;
}

Result<std::vector<std::string>> RegionManager::judgeReplacedFiles(const RegionState& r) {
  // The file the download writes, and the one the region has now.
  std::vector<std::string> old_files;
  std::optional<std::string> target = downloadTarget(r.region.planet_url);
  if (target) old_files.push_back(*target);
  const std::string current = localPathOf(r);
  if (current != target && IsInsideDir(current, downloads_path_)) old_files.push_back(current);
  return judgeDeletion(old_files, r.region.id, true);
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
