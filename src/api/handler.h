// The HTTP API: one operation per route under "/v1/api/". The Handler holds
// references to the long-lived service objects and, besides replies that
// are fixed once it is built, no state of its own, so requests are
// independent and every operation may run on any thread. It reaches aria2
// and the region list through their interfaces only, so its replies can be
// tested in process with stand-ins.
//
// The operations live in one file per group: overpass_endpoints.cpp,
// download_endpoints.cpp, catalogue_endpoints.cpp, status_endpoints.cpp,
// region_endpoints.cpp.
#pragma once

#include "api/router.h"

namespace mapkeeper {

class CountryCatalogue;
class Downloader;
class OverpassMonitor;
class Regions;

class Handler {
 public:
  // The objects must outlive the handler.
  Handler(Downloader* aria2, OverpassMonitor* overpass, Regions* regions,
          CountryCatalogue* catalogue);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers every operation below on "router" under its path, with the
  // cost that tells the server where to run it. The handler must outlive
  // the router's serving.
  void Register(Router& router) const;

  // "/v1/api/status", GET: the dashboard's view of the Overpass server,
  // aria2, the two directories and the regions.
  Response HandleStatus(const Request& r) const;
  // "/v1/api/config", GET: the regions, their names and the continents.
  Response HandleConfig(const Request& r) const;

  // "/v1/api/regions", GET lists the regions, POST adds one (starting its
  // download), DELETE removes one (with "delete_file": true its extract
  // too).
  Response HandleRegions(const Request& r) const;
  // "/v1/api/regions/<id>/activate", POST: activates a downloaded region;
  // "/v1/api/regions/<id>/reimport", POST: downloads the served region's
  // extract anew and imports it again ({"region_id", "status":
  // "downloading"}).
  Response HandleRegionAction(const Request& r) const;

  // "/v1/api/overpass/status", GET: the monitor's status record.
  Response HandleOverpassStatus(const Request& r) const;
  // "/v1/api/overpass/logs", GET: {"logs": [...]}.
  Response HandleOverpassLogs(const Request& r) const;
  // "/v1/api/overpass/init", POST: a fixed reply.
  Response HandleOverpassInit(const Request& r) const;

  // "/v1/api/downloads": POST adds a download through the region list; GET, which lists
  // them, is answered later by HandleDownloadList.
  Response HandleDownloads(const Request& r) const;
  void HandleDownloadList(const Request& r, Router::Reply reply) const;
  // "/v1/api/downloads/<gid>[/pause|/resume]": POST pauses or resumes,
  // DELETE removes (with "?delete_file=true" its files too, through the
  // region list).
  Response HandleDownloadAction(const Request& r) const;

  // "/v1/api/continents", GET: the fixed continent table.
  Response HandleContinents(const Request& r) const;
  // "/v1/api/continents/<id>/countries", GET: the continent's extracts.
  Response HandleContinentCountries(const Request& r) const;

 private:
  Downloader* const aria2_;
  OverpassMonitor* const overpass_;
  Regions* const regions_;
  CountryCatalogue* const catalogue_;
  // The continent table never changes: encoded once.
  const Response continents_reply_;
};

}  // namespace mapkeeper
