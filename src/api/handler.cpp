#include "api/handler.h"

namespace mapkeeper {

Handler::Handler(Aria2Client* aria2, OverpassMonitor* overpass, RegionManager* regions,
                 CountryCatalogue* catalogue)
    : aria2_(aria2), overpass_(overpass), regions_(regions), catalogue_(catalogue) {}

}  // namespace mapkeeper
