// Persistence: the state file region.json, and the rebuild of the active
// region from region.conf when there is no usable state file.

#include "common/log.h"
#include "region/region_manager.h"
#include "region/shell_vars.h"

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

}  // namespace

void RegionManager::saveState() {
  Json list = Json::array();
  for (const RegionState& r : regions_.value_or(std::vector<RegionState>{})) {
    list.push_back(r.ToJson(RegionState::Secrets::kKept));
  }
  Status written =
      fs_->WriteFile(JoinPath(db_path_, "region.json"), EncodeJsonIndented(list), kStateMode);
  if (!written.ok()) Log("Failed to write region state: " + written.error().message());
}

void RegionManager::loadState() {
  Result<std::string> text = fs_->ReadFile(JoinPath(db_path_, "region.json"));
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
    if (r.status != kStatusDownloaded && r.status != kStatusActive) continue;
    Result<EntryInfo> conf = fs_->LinkInfo(conf_path);
    if (conf.ok() || !conf.error().Is(kErrNotExist)) continue;
    Log("region.conf missing for downloaded region " + r.region.id + ", creating it");
    activateRegion(r);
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
    std::optional<Region> known = definitions_.findRegionByID(id);
    region = known ? *known : Region{id, name, name, source, diff, "", "", "", false};
  } else {
    region = Region{"initial", "初始区域", "Initial Region", source, diff, "", "", "", false};
    const std::string planet_host = definitions_.planetServerHost();
    bool matched = false;
    for (const Continent& c : definitions_.continents()) {
      if (source == definitions_.findRegionByID(c.id)->planet_url) {
        region = Region{c.id, c.name, c.name_en, source, diff, c.size, "", "", false};
        matched = true;
        break;
      }
    }
    if (!matched && !planet_host.empty() && source.find(planet_host) != std::string::npos) {
      region = Region{"planet", "全球", "Planet", source, diff, "70 GB", "", "", true};
    }
  }
  RegionState restored;
  restored.region = std::move(region);
  restored.status = kStatusActive;
  regions_.emplace({std::move(restored)});
}

}  // namespace mapkeeper
