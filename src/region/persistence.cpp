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
      fs_->WriteFile(JoinPath(state_path_, "region.json"), EncodeJsonIndented(list), kStateMode);
  if (!written.ok()) Log("Failed to write region state: " + written.error().message());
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
    region =
        known
            ? *known
            : Region{
                  .id = id, .name = name, .name_en = name, .planet_url = source, .diff_url = diff};
  } else {
    region = Region{.id = "initial",
                    .name = "初始区域",
                    .name_en = "Initial Region",
                    .planet_url = source,
                    .diff_url = diff};
    const std::string planet_host = definitions_.planetServerHost();
    bool matched = false;
    for (const Continent& c : definitions_.continents()) {
      if (source == definitions_.findRegionByID(c.id)->planet_url) {
        region = Region{.id = c.id,
                        .name = c.name,
                        .name_en = c.name_en,
                        .planet_url = source,
                        .diff_url = diff,
                        .approx_size = c.size};
        matched = true;
        break;
      }
    }
    if (!matched && !planet_host.empty() && source.find(planet_host) != std::string::npos) {
      region = Region{.id = "planet",
                      .name = "全球",
                      .name_en = "Planet",
                      .planet_url = source,
                      .diff_url = diff,
                      .approx_size = "70 GB",
                      .is_planet = true};
    }
  }
  regions_.emplace({RegionState{.region = std::move(region), .status = RegionStatus::kActive}});
}

}  // namespace mapkeeper
