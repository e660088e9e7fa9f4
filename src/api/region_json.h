// The JSON forms of the region records that several endpoints reply with.
#pragma once

#include <vector>

#include "catalogue/catalogue.h"
#include "common/json.h"
#include "region/regions.h"

namespace mapkeeper {

// The regions as a list of objects; null while the manager has never held
// a list.
Json RegionListJson(const RegionList& regions);

// The continent table as a list of objects.
Json ContinentsJson(const std::vector<Continent>& continents);

}  // namespace mapkeeper
