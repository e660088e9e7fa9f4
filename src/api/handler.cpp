#include "api/handler.h"

namespace mapkeeper {

Handler::Handler(Aria2Client* aria2, OverpassMonitor* overpass, CountryCatalogue* catalogue)
    : aria2_(aria2), overpass_(overpass), catalogue_(catalogue) {}

}  // namespace mapkeeper
