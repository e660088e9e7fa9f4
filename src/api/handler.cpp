/*
 * Binds the API's paths to the Handler's operations and tells the router what each may cost. The
 * constructor encodes the continent reply once, and Register wraps each member function in a
 * callback that calls it on this handler.
 */
#include "api/handler.h"

#include "api/region_json.h"
#include "api/reply.h"
#include "catalogue/catalogue.h"

namespace mapkeeper {

Handler::Handler(Downloader* aria2, OverpassMonitor* overpass, Regions* regions,
                 CountryCatalogue* catalogue)
    : aria2_(aria2),
      overpass_(overpass),
      regions_(regions),
      catalogue_(catalogue),
      continents_reply_(JsonReply(
          200, SortedObject({{"continents", ContinentsJson(catalogue->continents())}}))) {}

void Handler::Register(Router& router) const {
  auto route = [&](const char* pattern, Response (Handler::*op)(const Request&) const,
                   Router::Cost cost = Router::Cost::kMayBlock) {
    // The callback copies the member pointer, since it outlives this call, but keeps only a
    // pointer to the handler.
    router.Handle(
        pattern, [this, op](const Request& r) { return (this->*op)(r); }, cost);
  };
  // Fixed replies come from memory; the download list is answered when
  // aria2 has given it; everything else may wait on aria2, supervisord,
  // the Overpass server or the disk.
  constexpr auto kQuick = Router::Cost::kQuick;
  route("/v1/api/status", &Handler::HandleStatus);
  route("/v1/api/downloads", &Handler::HandleDownloads);
  // GET on this path takes the reply callback instead of returning a response, so no worker is
  // held while aria2 answers.
  router.HandleLater("/v1/api/downloads", "GET", [this](const Request& r, Router::Reply reply) {
    HandleDownloadList(r, std::move(reply));
  });
  route("/v1/api/downloads/", &Handler::HandleDownloadAction);
  route("/v1/api/overpass/status", &Handler::HandleOverpassStatus);
  route("/v1/api/overpass/logs", &Handler::HandleOverpassLogs);
  // A quick operation runs on the connection's I/O thread, so it must never block: other
  // connections share that thread.
  route("/v1/api/overpass/init", &Handler::HandleOverpassInit, kQuick);
  route("/v1/api/config", &Handler::HandleConfig);
  route("/v1/api/continents", &Handler::HandleContinents, kQuick);
  route("/v1/api/continents/", &Handler::HandleContinentCountries);
  route("/v1/api/regions", &Handler::HandleRegions);
  route("/v1/api/regions/", &Handler::HandleRegionAction);
}

}  // namespace mapkeeper
