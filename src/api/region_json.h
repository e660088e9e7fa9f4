// The JSON forms of the region records that several endpoints reply with.
#pragma once

#include <vector>

#include "common/json.h"
#include "catalogue/catalogue.h"
#include "region/region_manager.h"

namespace mapkeeper {

// The regions as a list of objects; null while the manager has never held
// a list.
Json RegionListJson(const RegionList& regions);

// The continent table as a list of objects.
Json ContinentsJson(const std::vector<Continent>& continents);

}  // namespace mapkeeper
