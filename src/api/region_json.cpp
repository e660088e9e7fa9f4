/*
 * Turns region and continent records into JSON arrays. Regions are written with their secrets
 * hidden, and an absent list becomes null, not [].
 */
#include "api/region_json.h"

namespace mapkeeper {

Json RegionListJson(const RegionList& regions) {
  if (!regions) return nullptr;
  Json list = Json::array();
  for (const RegionState& r : *regions) list.push_back(r.ToJson(RegionState::Secrets::kHidden));
  return list;
}

Json ContinentsJson(const std::vector<Continent>& continents) {
  Json list = Json::array();
  for (const Continent& c : continents) list.push_back(c.ToJson());
  return list;
}

}  // namespace mapkeeper
