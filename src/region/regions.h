// What the API asks of the region list, behind an interface so that the
// endpoints can be tested with a stand-in. RegionManager is the real one;
// its header states the errors and the behaviour of each operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "region/region_state.h"

namespace mapkeeper {

// The cause inside an error that is the service's own failure (a file it
// could not write), not the request's.
extern const Error kErrNotWritten;

// kErrNotWritten with the text "prefix" followed by the text of "cause".
Error NotWritten(std::string_view prefix, const Error& cause);

// The region list as handed out: absent until a list was first loaded or a
// region added, then present (also when empty).
using RegionList = std::optional<std::vector<RegionState>>;

class Regions {
 public:
  virtual ~Regions() = default;

  // A copy of every region, in the order added.
  virtual RegionList GetActiveRegions() = 0;
  // Records a region and starts downloading its extract.
  virtual Result<RegionState> AddRegion(const std::string& regionID, const std::string& planetURL,
                                        const std::string& diffURL, const std::string& name,
                                        const std::string& nameEn, const std::string& approxSize,
                                        const std::string& proxy) = 0;
  // AddRegion with the whole planet's definition.
  virtual Result<RegionState> AddPlanetRegion(const std::string& proxy) = 0;
  // Forgets the region.
  virtual Status RemoveRegion(const std::string& regionID) = 0;
  // Makes the downloaded region the one the Overpass server loads.
  virtual Status ActivateRegion(const std::string& regionID) = 0;
};

}  // namespace mapkeeper
