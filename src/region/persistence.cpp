// Persistence: the state file region.json, and the rebuild of the active
// region from region.conf when there is no usable state file.

#include "common/log.h"
#include "overpass/region_conf.h"
#include "region/region_manager.h"

namespace mapkeeper {
namespace {

Result<RegionList> ParseState(const std::string& text) {
  Result<Json> json = ParseJson(text);
  if (!json.ok()) return json.error();
  if (json->is_null()) return RegionList();
  if (!json->is_array()) return WrongJsonKind("", *json, "list of regions");
  std::vector<RegionState> regions;
  for (const Json& entry : *json) {
    Result<RegionState> r = RegionState::FromJson(entry);
    if (!r.ok()) return r.error();
    regions.push_back(std::move(r.value()));
  }
  return RegionList(std::move(regions));
}

std::string ValueOf(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

// The definition of the region whose extract is at "source", for a
// region.conf that names no region: the continent whose extract that is,
// else the planet when "source" lies on the planet server (its size the
// extract's, not the torrent's), else an unnamed one. The caller gives it
// the file's URLs.
Region RegionOfSource(const RegionDefinitions& definitions, const std::string& source) {
  for (const Continent& c : definitions.continents()) {
    std::optional<Region> continent = definitions.findRegionByID(c.id);
    if (continent && continent->planet_url == source) return *continent;
  }
  const std::string planet_host = definitions.planetServerHost();
  if (!planet_host.empty() && source.find(planet_host) != std::string::npos) {
    Region planet = definitions.Planet();
    planet.approx_size = "70 GB";
    return planet;
  }
  return Region{.id = "initial", .name = "初始区域", .name_en = "Initial Region"};
}

}  // namespace

Status RegionManager::saveState() {
  Json list = Json::array();
  for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
    list.push_back(r.ToJson(RegionState::Secrets::kKept));
  }
  Status written =
      fs_->WriteFile(JoinPath(state_path_, "region.json"), EncodeJsonIndented(list), kStateMode);
  if (!written.ok()) Log("Failed to write region state: " + written.error().message());
  return written;
}

void RegionManager::loadState() {
  Result<std::string> text = fs_->ReadFile(JoinPath(state_path_, "region.json"));
  if (!text.ok()) {
    loadFromRegionConf();
    return;
  }
  Result<RegionList> parsed = ParseState(*text);
  if (!parsed.ok()) {
    Log("Failed to parse region state: " + parsed.error().message());
    loadFromRegionConf();
    return;
  }
  regions_ = std::move(parsed.value());
  if (!regions_) return;

  // Repair a missing region.conf for a region that is ready to serve; the
  // first one written ends the repair, since the file then exists.
  const std::string conf_path = JoinPath(db_path_, "region.conf");
  for (const RegionState& r : *regions_) {
    if (r.status != RegionStatus::kDownloaded && r.status != RegionStatus::kActive) continue;
    Result<EntryInfo> conf = fs_->LinkInfo(conf_path);
    if (conf.ok() || !conf.error().Is(kErrNotExist)) continue;
    Log("region.conf missing for downloaded region " + r.region.id + ", creating it");
    if (writeRegionFiles(r).ok()) requestRestart(r.region.id);
  }
}

void RegionManager::loadFromRegionConf() {
  Result<std::string> text = fs_->ReadFile(JoinPath(db_path_, "region.conf"));
  if (!text.ok()) return;
  std::map<std::string, std::string> vars = parseShellVars(*text);
  const std::string source = ValueOf(vars, "OVERPASS_PLANET_URL");
  const std::string diff = ValueOf(vars, "OVERPASS_DIFF_URL");
  const std::string id = ValueOf(vars, "REGION_ID");
  const std::string name = ValueOf(vars, "REGION_NAME");
  if (source.empty()) return;

  Region region;
  if (!id.empty()) {
    // A known ID keeps the catalogue's URLs; any other one the file's.
    region = definitions_.findRegionByID(id).value_or(
        Region{.id = id, .name = name, .name_en = name, .planet_url = source, .diff_url = diff});
  } else {
    region = RegionOfSource(definitions_, source);
    region.planet_url = source;
    region.diff_url = diff;
  }
  regions_.emplace({RegionState{.region = std::move(region), .status = RegionStatus::kActive}});
}

}  // namespace mapkeeper
