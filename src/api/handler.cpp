#include "api/handler.h"

#include "api/region_json.h"
#include "api/reply.h"
#include "catalogue/catalogue.h"

namespace mapkeeper {

Handler::Handler(Aria2Client* aria2, OverpassMonitor* overpass, RegionManager* regions,
                 CountryCatalogue* catalogue)
    : aria2_(aria2),
      overpass_(overpass),
      regions_(regions),
      catalogue_(catalogue),
      continents_reply_(JsonReply(
          200, SortedObject({{"continents", ContinentsJson(catalogue->continents())}}))) {}

}  // namespace mapkeeper
