// Activation: region.conf (and preprocess.sh for a PBF extract) in the
// database directory, then a restart of the Overpass dispatcher, whose
// container reads them when it starts; and the watch over the dispatcher:
// a lost restart sent again, a dispatcher that does not run started.

#include <algorithm>

#include "common/log.h"
#include "common/percent_encoding.h"
#include "overpass/region_conf.h"
#include "region/region_manager.h"

namespace mapkeeper {

// Where the extract of "r" lies: while a re-import downloads it anew, the
// one it replaces; where aria2 saved it; for a region rebuilt from
// region.conf, the file its "file://" URL names; else the downloads
// directory and the file name of its source URL.
std::string RegionManager::localPathOf(const RegionState& r) const {
  if (!r.replaced_path.empty()) return r.replaced_path;
  if (!r.download_path.empty()) return r.download_path;
  const std::string& url = r.region.planet_url;
  if (url.starts_with("file://")) {
    if (std::optional<std::string> path = DecodePercent(url.substr(7))) return *path;
  }
  return JoinPath(downloads_path_, BaseName(url));
}

AskedRegion RegionManager::askedFor(const RegionState& r) const {
  // Percent-encoded, so that a "#", "?", "%" or blank in a file name
  // still gives a URL that names the file.
  return {.region = r.region.id, .url = "file://" + EncodePercent(localPathOf(r), "/")};
}

Status RegionManager::writeRegionFiles(const RegionState& r) {
  const bool pbf = BaseName(localPathOf(r)).ends_with(".osm.pbf");
  const std::string url = askedFor(r).url;
  RegionConf conf{.region_id = r.region.id,
                  .region_name = r.region.name,
                  .planet_url = url,
                  .diff_url = r.region.diff_url};
  if (pbf) {
    Status written = fs_->WriteFile(JoinPath(db_path_, "preprocess.sh"),
                                    std::string(kPreprocessScript), kScriptMode);
    if (!written.ok()) {
      Log("Failed to write preprocess.sh: " + written.error().message());
      return NotWritten("failed to write preprocess.sh: ", written.error());
    }
    conf.planet_preprocess = kPreprocessScriptPath;
  }
  if (Status written =
          fs_->WriteFile(JoinPath(db_path_, "region.conf"), FormatRegionConf(conf), kDataMode);
      !written.ok()) {
    Log("Failed to write region.conf: " + written.error().message());
    return NotWritten("failed to write region.conf: ", written.error());
  }
  Log("Wrote region.conf for region " + r.region.id + " (url=" + url + ")");
  return {};
}

void RegionManager::requestRestart(const std::string& regionID) {
  if (supervisord_ == nullptr) return;
  ++restarts_pending_;
  restarter_.Submit([this, regionID] { restartDispatcher(regionID); });
}

void RegionManager::restartDispatcher(const std::string& regionID) {
  Status restarted;
  {
    MutexLock talking(&talk_mu_);
    Log("Signaling supervisord to restart dispatcher for region " + regionID);
    restarted = supervisord_->RestartProcess("dispatcher");
  }
  {
    MutexLock lock(&mu_);
    --restarts_pending_;
  }
  if (!restarted.ok()) {
    Log("Dispatcher restart signal (may be normal if entrypoint is still initializing): " +
        restarted.error().message());
  }
}

void RegionManager::takeUpFromLoader(std::vector<RegionState>& regions, const LoaderState& loader) {
  MarkTakeUp(regions, loader, loader_at_activation_);
  auto active = std::find_if(regions.begin(), regions.end(), [](const RegionState& r) {
    return r.status == RegionStatus::kActive;
  });
  if (active == regions.end() || supervisord_ == nullptr) return;
  const AskedRegion asked = askedFor(*active);
  if (!RestartLost(asked, loader)) {
    lost_restarts_ = 0;
    return;
  }
  // One under way (perhaps waiting for supervisord) is not lost yet.
  const auto now = clock_->Now();
  if (restarts_pending_ > 0 || now < next_restart_) return;
  if (lost_restarts_ == 0) {
    Log("The Overpass side works on " +
        (loader.asked ? "region " + loader.asked->region : std::string("no region")) +
        ", not on the active region " + asked.region + "; restarting the dispatcher again");
  }
  next_restart_ = now + RestartBackoff(++lost_restarts_);
  requestRestart(asked.region);
}

void RegionManager::CheckDispatcher() {
  if (supervisord_ == nullptr) return;
  MutexLock talking(&talk_mu_);
  std::string active;
  {
    MutexLock lock(&mu_);
    if (RegionState* r = activeRegion(); r != nullptr) active = r->region.id;
    if (active.empty()) {
      watch_ = {};
      return;
    }
  }
  Result<ProcessState> state = supervisord_->GetProcessState("dispatcher");
  {
    MutexLock lock(&mu_);
    if (!state.ok()) {
      if (!check_unanswered_) {
        Log("Cannot learn the dispatcher's state from supervisord: " + state.error().message());
      }
      check_unanswered_ = true;
      return;
    }
    check_unanswered_ = false;
    if (!DecideDispatcherStart(watch_, *state, clock_->Now())) return;
  }
  Log("The dispatcher is " + std::string(ProcessStateName(*state)) + " although region " + active +
      " is active; starting it");
  if (Status started = supervisord_->StartProcess("dispatcher"); !started.ok()) {
    Log("Dispatcher start failed: " + started.error().message());
    return;
  }
  Log("The dispatcher was started for region " + active);
}

}  // namespace mapkeeper
