// The region list and its changes. Download tracking, activation and
// persistence are further operations of the manager, in
// download_tracking.cpp, activation.cpp and persistence.cpp.

#include "region/region_manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"

namespace mapkeeper {
namespace {

// Two verifications at once at most: each reads a whole extract from disk.
constexpr size_t kVerifierThreads = 2;

}  // namespace

RegionManager::RegionManager(std::string db_path, std::string downloads_path,
                             std::string state_path, RegionDefinitions definitions, Peers peers,
                             std::chrono::milliseconds md5_timeout)
    : db_path_(std::move(db_path)),
      downloads_path_(std::move(downloads_path)),
      state_path_(std::move(state_path)),
      definitions_(std::move(definitions)),
      aria2_(peers.aria2),
      supervisord_(peers.supervisord),
      http_(peers.http),
      fs_(peers.fs),
      md5_timeout_(md5_timeout),
      verifier_(kVerifierThreads) {
  // Not shared yet; the lock only keeps the rules uniform.
  MutexLock lock(&mu_);
  loadState();
}

RegionManager::~RegionManager() = default;

RegionList RegionManager::GetActiveRegions() {
  MutexLock lock(&mu_);
  if (!refreshing_ && anyTracked()) {
    refreshing_ = true;
    const uint64_t before = refreshes_;
    refresher_.Submit([this] { refreshDownloadStatuses(); });
    // aria2 answers in milliseconds; one that does not is answered for
    // from the state last applied.
    const auto deadline = std::chrono::steady_clock::now() + kRefreshWait;
    while (refreshes_ == before && refreshed_.WaitUntil(deadline)) {
    }
  }
  return regions_;
}

Result<RegionState> RegionManager::AddRegion(const std::string& regionID,
                                             const std::string& planetURL,
                                             const std::string& diffURL, const std::string& name,
                                             const std::string& nameEn,
                                             const std::string& approxSize,
                                             const std::string& proxy) {
  {
    MutexLock lock(&mu_);
    if (find(regionID) != nullptr || adding_.count(regionID) != 0) {
      return Error::New("region " + regionID + " is already added");
    }
    if ((regions_ ? regions_->size() : 0) + adding_.size() >= kMaxRegions) {
      return Error::New("too many regions (at most " + std::to_string(kMaxRegions) + ")");
    }
    adding_.insert(regionID);  // the ID is taken while aria2 is asked
  }
  Result<std::string> gid = aria2_->AddDownload(planetURL, proxy);

  MutexLock lock(&mu_);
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
  regions_->push_back(r);
  saveState();
  Log("Added region " + regionID + ", download GID: " + *gid);
  return r;
}

Result<RegionState> RegionManager::AddPlanetRegion(const std::string& proxy) {
  Region planet = definitions_.Planet();
  return AddRegion(planet.id, planet.planet_url, planet.diff_url, planet.name, planet.name_en,
                   planet.approx_size, proxy);
}

Status RegionManager::RemoveRegion(const std::string& regionID) {
  std::string live_gid;
  {
    MutexLock lock(&mu_);
    RegionState* r = find(regionID);
    if (r == nullptr) return Error::New("region " + regionID + " not found");
    if (r->DownloadLive()) live_gid = r->download_gid;
    regions_->erase(regions_->begin() + (r - regions_->data()));
    saveState();
  }
  if (!live_gid.empty()) (void)aria2_->RemoveDownload(live_gid);  // the region is gone regardless
  return {};
}

Status RegionManager::ActivateRegion(const std::string& regionID) {
  MutexLock lock(&mu_);
  RegionState* r = find(regionID);
  if (r == nullptr) return Error::New("region " + regionID + " not found");
  if (r->status != RegionStatus::kDownloaded) {
    return Error::New("region " + regionID + " is not in downloaded state (current: " +
                      std::string(r->StatusName()) + ")");
  }
  for (RegionState& other : *regions_) {
    if (other.status == RegionStatus::kActive) other.status = RegionStatus::kDownloaded;
  }
  activateRegion(*r);
  r->status = RegionStatus::kActive;
  saveState();
  return {};
}

RegionState* RegionManager::find(const std::string& regionID) {
  if (!regions_) return nullptr;
  auto it = std::find_if(regions_->begin(), regions_->end(),
                         [&](const RegionState& r) { return r.region.id == regionID; });
  return it == regions_->end() ? nullptr : &*it;
}

}  // namespace mapkeeper
