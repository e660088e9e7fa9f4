// The region list and its changes. Download tracking, activation and
// persistence are further operations of the manager, in
// download_tracking.cpp, activation.cpp and persistence.cpp.

#include "region/region_manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/url.h"

namespace mapkeeper {
namespace {

// Two verifications at once at most: each reads a whole extract from disk.
constexpr size_t kVerifierThreads = 2;

}  // namespace

// Marks the errors that NotWritten builds. Callers tell this class of failure by the wrapped
// sentinel, so the message can vary freely.
const Error kErrNotWritten = Error::New("");

// Only the text of "cause" is carried over. The result wraps kErrNotWritten instead, so a caller
// cannot match on what "cause" itself wrapped.
Error NotWritten(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + cause.message(), kErrNotWritten);
}

// Marks refusals: the request was judged and turned down by a rule, as opposed to an operation
// that was tried and failed.
const Error kErrRefused = Error::New("");

Error Refused(const std::string& message) { return Error::Wrap(message, kErrRefused); }

RegionManager::RegionManager(std::string db_path, std::string downloads_path,
                             std::string state_path, RegionDefinitions definitions, Peers peers,
                             std::chrono::milliseconds md5_timeout, DiskLimits disk,
                             DispatcherChecks checks)
    : db_path_(std::move(db_path)),
      downloads_path_(std::move(downloads_path)),
      state_path_(std::move(state_path)),
      definitions_(std::move(definitions)),
      aria2_(peers.aria2),
      supervisord_(peers.supervisord),
      http_(peers.http),
      fs_(peers.fs),
      clock_(peers.clock),
      md5_timeout_(md5_timeout),
      disk_(disk),
      checks_(checks),
      verifier_(kVerifierThreads) {
  {
    // Not shared yet; the lock only keeps the rules uniform.
    MutexLock lock(&mu_);
    loadState();
  }
  // Both threads start last, once the list is loaded and every member they use exists. An interval
  // of zero leaves the std::thread empty, which the destructor has to allow for.
  if (disk_.guard_interval.count() > 0) guard_ = std::thread([this] { guardLoop(); });
  if (checks_.interval.count() > 0 && supervisord_ != nullptr) {
    checker_ = std::thread([this] { repeat(checks_.interval, &RegionManager::CheckDispatcher); });
  }
}

// Ends the two threads before any member is destroyed: destroying a std::thread that is still
// joinable would terminate the process. The worker pools end after this body, while the state
// declared above them still exists.
RegionManager::~RegionManager() {
  {
    // Released before the joins below, since each thread needs mu_ to see stopping_ and would
    // otherwise never finish.
    MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  for (std::thread* t : {&guard_, &checker_}) {
    if (t->joinable()) t->join();
  }
}

// Waits first, then works, so the first call comes one interval after the start. The next deadline
// is set only after the work returns: with a 10 s interval and 3 s of work, calls start 13 s apart
// and never overlap. The work runs without mu_, which it takes itself.
void RegionManager::repeat(std::chrono::milliseconds interval, void (RegionManager::*work)()) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      // Fixed once per round, outside the wait loop. wake_ is also signalled for look_now_, which
      // is meant for the guard; woken that way 4 s into a 10 s wait, this thread just waits out
      // the other 6 s.
      const auto next = std::chrono::steady_clock::now() + interval;
      while (!stopping_ && wake_.WaitUntil(next)) {
      }
      if (stopping_) return;
    }
    (this->*work)();
  }
}

// Reads the loader's state before taking mu_, so that disk access holds up no other request. Only
// the caller that starts a refresh waits for it; with one already in flight, or nothing tracked,
// the list is copied straight away.
RegionList RegionManager::GetActiveRegions() {
  std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_);
  MutexLock lock(&mu_);
  if (!refreshing_ && anyTracked()) {
    refreshing_ = true;
    // The wait compares this count instead of watching refreshing_, which a following refresh
    // could already have set again. If it reads 7 here, the wait ends once it is 8, and a spurious
    // wake-up changes nothing.
    const uint64_t before = refreshes_;
    // Submitted under mu_, which the task needs to apply its result. It therefore cannot finish
    // unnoticed before the wait below gives the lock up.
    refresher_.Submit([this] { refreshDownloadStatuses(); });
    // aria2 answers in milliseconds; one that does not is answered for
    // from the state last applied.
    const auto deadline = std::chrono::steady_clock::now() + kRefreshWait;
    while (refreshes_ == before && refreshed_.WaitUntil(deadline)) {
    }
  }
  // A copy for the reply: what the two calls below mark in it does not go into regions_ or the
  // state file.
  RegionList regions = regions_;
  if (regions && loader) takeUpFromLoader(*regions, *loader);
  if (regions) noteDatabaseSpace(*regions, loader);
  return regions;
}

// Works in three steps: check and reserve the ID under mu_, ask aria2 without it, then record the
// region under mu_ again. Nothing is listed or saved unless aria2 took the download.
Result<RegionState> RegionManager::AddRegion(const std::string& regionID,
                                             const std::string& planetURL,
                                             const std::string& diffURL, const std::string& name,
                                             const std::string& nameEn,
                                             const std::string& approxSize,
                                             const std::string& proxy) {
  const std::optional<std::string> target = downloadTarget(planetURL);
  {
    MutexLock lock(&mu_);
    // aria2 would take a file of that name for a partial download of its own.
    if (std::optional<std::string> refusal =
            target ? refuseDownloadOver(*target, regionID) : std::nullopt) {
      return Refused(*refusal);
    }
    // find sees recorded regions only; adding_ catches a second request for the same ID while the
    // first still waits for aria2.
    if (find(regionID) != nullptr || adding_.count(regionID) != 0) {
      return Error::New("region " + regionID + " is already added");
    }
    // Starts still under way count too, as each may succeed: 998 regions listed and 2 being added
    // refuse another.
    if ((regions_ ? regions_->size() : 0) + adding_.size() >= kMaxRegions) {
      return Error::New("too many regions (at most " + std::to_string(kMaxRegions) + ")");
    }
    adding_.insert(regionID);  // the ID is taken while aria2 is asked
  }
  Result<std::string> gid = aria2_->AddDownload(planetURL, proxy, target ? BaseName(*target) : "");

  MutexLock lock(&mu_);
  // Done before the result is looked at, so that a failed start frees the ID for another attempt.
  adding_.erase(regionID);
  if (!gid.ok()) return Error::Wrap("failed to start download: ", gid.error());
  RegionState r{.region = {.id = regionID,
                           .name = name,
                           .name_en = nameEn,
                           .planet_url = planetURL,
                           .diff_url = diffURL,
                           .approx_size = approxSize,
                           .description = name,
                           .description_en = nameEn},
                .status = RegionStatus::kDownloading,
                .download_gid = *gid,
                .download_source = planetURL,
                .proxy = proxy};
  if (!regions_) regions_.emplace();
  // May move the whole list in memory, so pointers from find or activeRegion must not be kept
  // across this.
  regions_->push_back(r);
  (void)saveState();  // a failure is logged; the download runs
  Log("Added region " + regionID + ", download GID: " + *gid);
  lookAtNewDownload();
  return r;
}

Result<RegionState> RegionManager::AddPlanetRegion(const std::string& proxy) {
  Region planet = definitions_.Planet();
  return AddRegion(planet.id, planet.planet_url, planet.diff_url, planet.name, planet.name_en,
                   planet.approx_size, proxy);
}

// Takes no lock because no region is recorded. It is stricter than AddRegion: a file already at
// the target refuses the download whether or not a region uses it.
Result<std::string> RegionManager::AddDownload(const std::string& url, const std::string& proxy) {
  const std::optional<std::string> target = downloadTarget(url);
  if (target && fs_->LinkInfo(*target).ok()) return Refused("file " + *target + " already exists");
  return aria2_->AddDownload(url, proxy, target ? BaseName(*target) : "");
}

// Judges the deletion, drops the region and saves under mu_, then stops aria2 and deletes without
// it. Once the region is erased, a later failure does not bring it back.
Status RegionManager::RemoveRegion(const std::string& regionID, FileRemoval files) {
  std::string live_gid, extract;
  {
    MutexLock lock(&mu_);
    RegionState* r = find(regionID);
    if (r == nullptr) return Error::New("region " + regionID + " not found");
    if (files == FileRemoval::kDelete) {
      extract = localPathOf(*r);
      // Refused before anything changes.
      if (Result<std::vector<std::string>> judged = judgeDeletion({extract}, regionID);
          !judged.ok()) {
        return judged.error();
      }
    }
    if (r->DownloadLive()) live_gid = r->download_gid;
    // "r" points into the vector's storage, so the subtraction gives its index. Afterwards "r" no
    // longer names this region, which is why the GID and the path were copied out first.
    regions_->erase(regions_->begin() + (r - regions_->data()));
    (void)saveState();  // a failure is logged
  }
  if (!live_gid.empty()) {
    (void)aria2_->RemoveDownload(live_gid);  // the region is gone regardless
    if (files == FileRemoval::kDelete) waitStopped(live_gid);
  }
  if (files == FileRemoval::kKeep) return {};
  // Judged a second time, since mu_ was free in between and another region may have come to use
  // the file. A refusal here is reported as NotWritten, the region being gone already.
  if (Status deleted = deleteJudged({extract}, regionID); !deleted.ok()) {
    return NotWritten("region " + regionID + " was removed but its file was not deleted: ",
                      deleted.error());
  }
  return {};
}

Status RegionManager::ActivateRegion(const std::string& regionID) {
  std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_);
  MutexLock lock(&mu_);
  RegionState* r = find(regionID);
  if (r == nullptr) return Error::New("region " + regionID + " not found");
  if (!MayActivate(*r, loader)) {
    return Error::New("region " + regionID + " is not in downloaded state (current: " +
                      std::string(r->StatusName()) + ")");
  }
  return activate(*r, loader);
}

// "r" must be an element of regions_, and mu_ stays held throughout. The restart is requested only
// after both region.conf and the saved list name the new region.
Status RegionManager::activate(RegionState& r, const std::optional<LoaderState>& loader) {
  // The new database is built beside the served one, which stays until the
  // swap: it must fit into what is free now.
  Result<int64_t> free = fs_->FreeSpace(db_path_);
  // An unknown free space is passed on as nothing, and only a definite kNo refuses.
  DatabaseSpace space = databaseSpace(r, free.ok() ? std::optional<int64_t>(*free) : std::nullopt);
  if (space.fit == Fit::kNo) return Refused(NotEnoughSpace(db_path_, space.needed, space.free));
  // The files first, then the list: a failure on the way leaves both as
  // they were.
  const std::string conf_path = JoinPath(db_path_, "region.conf");
  // Kept for the undo below, and so read before writeRegionFiles replaces it. Without a previous
  // content, the undo removes the new file.
  Result<std::string> previous_conf = fs_->ReadFile(conf_path);
  if (Status written = writeRegionFiles(r); !written.ok()) return written;
  const RegionList previous = regions_;
  // Demotes before promoting, which leaves one active region. It also covers activating the active
  // region again: it turns downloaded here and active just below.
  for (RegionState& other : *regions_) {
    if (other.status == RegionStatus::kActive) other.status = RegionStatus::kDownloaded;
  }
  r.status = RegionStatus::kActive;
  if (Status saved = saveState(); !saved.ok()) {
    regions_ = previous;
    Status restored = previous_conf.ok() ? fs_->WriteFile(conf_path, *previous_conf, kDataMode)
                                         : fs_->RemoveFile(conf_path);
    // Only logged, so that the caller still gets the save failure that caused the undo.
    if (!restored.ok()) Log("Failed to restore region.conf: " + restored.error().message());
    return NotWritten("failed to save region state: ", saved.error());
  }
  // Starts the watch for a lost restart afresh: this is the state to compare with, no restart has
  // been repeated yet, and the first repeat waits for RestartBackoff(0).
  loader_at_activation_ = loader;
  lost_restarts_ = 0;
  next_restart_ = clock_->Now() + RestartBackoff(0);
  requestRestart(r.region.id);
  return {};
}

Status RegionManager::ReimportRegion(const std::string& regionID) {
  // Refused while aria2 is out of reach, which would leave a region
  // downloading that aria2 never heard of.
  if (!aria2_->IsConnected()) return Error::New("failed to start download: not connected to aria2");
  std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_);
  // A copy, because a pointer into the list is not valid once mu_ is released. It supplies the URL
  // and proxy, and later shows whether the region changed meanwhile.
  RegionState before;
  std::optional<std::string> target;
  std::vector<std::string> leftovers;
  {
    MutexLock lock(&mu_);
    RegionState* r = find(regionID);
    if (r == nullptr) return Error::New("region " + regionID + " not found");
    if (adding_.count(regionID) != 0) {
      return Error::New("region " + regionID + " is already being downloaded");
    }
    if (std::optional<std::string> refusal = RefuseReimport(*r, loader)) {
      return Error::New(*refusal);
    }
    if (!IsDownloadUrl(r->region.planet_url)) {
      return Refused("region " + regionID + " cannot be downloaded again: its URL " +
                     RedactUrl(r->region.planet_url) + " is not an http, https or ftp URL");
    }
    // What the verified download will replace must be free to go now, not
    // only after the download.
    if (Result<std::vector<std::string>> judged = judgeDeletion(replacedFiles(*r), regionID, true);
        !judged.ok()) {
      return judged.error();
    }
    // A file of the new one's name left by an earlier attempt would pass
    // for the finished download.
    target = reimportTarget(*r);
    if (target) {
      Result<std::vector<std::string>> judged = judgeDeletion({*target}, regionID, true);
      if (!judged.ok()) return judged.error();
      leftovers = std::move(judged.value());
    }
    before = *r;
    adding_.insert(regionID);  // no second re-import while aria2 is asked
  }
  // Must come before aria2 is asked, or it would delete the new download's own file.
  Status deleted = deleteFiles(leftovers);
  std::optional<Result<std::string>> gid;
  if (deleted.ok()) {
    gid = aria2_->AddDownload(before.region.planet_url, before.proxy,
                              target ? BaseName(*target) : "");
  }
  {
    MutexLock lock(&mu_);
    adding_.erase(regionID);
    // Checked before "gid", which stays unset when the deletion failed and must not be
    // dereferenced then.
    if (!deleted.ok()) {
      return NotWritten("region " + regionID + " was not downloaded again: ", deleted.error());
    }
    if (!gid->ok()) return Error::Wrap("failed to start download: ", gid->error());
    RegionState* r = find(regionID);
    // A removal in the meantime makes "r" null and an activation changes its status; in either
    // case the new download is dropped instead of overwriting the newer state.
    if (r != nullptr && r->status == before.status && r->download_gid == before.download_gid) {
      // Taken before the fields below are reset, while they still lead to the old extract.
      r->replaced_path = localPathOf(*r);
      r->status = RegionStatus::kDownloading;
      r->download_gid = **gid;
      r->download_source = r->region.planet_url;
      r->download_path.clear();
      r->download_progress = 0;
      r->failure.clear();
      r->reimport = true;
      (void)saveState();  // a failure is logged; the download runs
      Log("Re-importing region " + regionID + ", download GID: " + **gid);
      lookAtNewDownload();
      return {};
    }
  }
  // Removed or activated meanwhile: the download has no region to serve.
  (void)aria2_->RemoveDownload(**gid);
  return Error::New("region " + regionID + " changed while its download was started");
}

std::optional<std::string> RegionManager::downloadTarget(const std::string& planetURL) const {
  std::optional<std::string> name = UrlFileName(planetURL);
  if (!name) return std::nullopt;
  return JoinPath(downloads_path_, *name);
}

// For a URL naming "a.osm.pbf" and a downloads directory "/data", this gives
// "/data/a.osm.pbf.new", so the old extract stays untouched during the download.
std::optional<std::string> RegionManager::reimportTarget(const RegionState& r) const {
  std::optional<std::string> target = downloadTarget(r.region.planet_url);
  if (!target) return std::nullopt;
  return *target + ".new";
}

std::string RegionManager::downloadFileName(const RegionState& r) const {
  std::optional<std::string> reimported = r.reimport ? reimportTarget(r) : std::nullopt;
  return reimported ? BaseName(*reimported) : BaseName(r.region.planet_url);
}

RegionState* RegionManager::activeRegion() {
  if (!regions_) return nullptr;
  auto it = std::find_if(regions_->begin(), regions_->end(),
                         [](const RegionState& r) { return r.status == RegionStatus::kActive; });
  return it == regions_->end() ? nullptr : &*it;
}

// The pointer is valid only while mu_ is held and the list neither grows nor shrinks. AddRegion
// keeps IDs unique, so the first match is the one.
RegionState* RegionManager::find(const std::string& regionID) {
  if (!regions_) return nullptr;
  auto it = std::find_if(regions_->begin(), regions_->end(),
                         [&](const RegionState& r) { return r.region.id == regionID; });
  return it == regions_->end() ? nullptr : &*it;
}

}  // namespace mapkeeper
