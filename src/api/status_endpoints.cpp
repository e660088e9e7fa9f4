// The status and configuration endpoints of the Handler: what the console's
// dashboard shows, gathered in one reply, and the region configuration.

#include "api/handler.h"
#include "api/region_json.h"
#include "api/reply.h"
#include "aria2/downloader.h"
#include "catalogue/catalogue.h"
#include "overpass/overpass_monitor.h"
#include "region/regions.h"

namespace mapkeeper {
namespace {

// "key": value unless the value is empty.
void SetUnlessEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

Json OverpassPart(const OverpassStatus& s, const std::string& db_size) {
  Json j = Json::object();
  j["healthy"] = s.healthy;
  SetUnlessEmpty(j, "data_timestamp", s.data_timestamp);
  SetUnlessEmpty(j, "db_size", db_size);
  j["status"] = s.status;
  if (s.preprocess_progress != 0) j["preprocess_progress"] = s.preprocess_progress;
  SetUnlessEmpty(j, "serving_region", s.serving_region);
  if (s.import) j["import"] = s.import->ToJson();
  if (s.replication) j["replication"] = s.replication->ToJson();
  SetUnlessEmpty(j, "areas_timestamp", s.areas_timestamp);
  SetUnlessEmpty(j, "loader_silent_since", s.loader_silent_since);
  return j;
}

Json DownloaderPart(Downloader& aria2) {
  bool connected = aria2.IsConnected();
  int64_t active = 0;
  if (connected) {
    Result<std::vector<DownloadInfo>> list = aria2.GetActiveDownloads();
    if (list.ok()) active = static_cast<int64_t>(list->size());
  }
  Json j = Json::object();
  j["connected"] = connected;
  j["active_downloads"] = active;
  return j;
}

// The two directories: path, size, and the free space of each one's file
// system (left out when it cannot be learnt).
Json DiskPart(const OverpassMonitor& monitor, const std::string& db_size,
              const std::string& downloads_size) {
  Json j = Json::object();
  j["db_path"] = monitor.db_path();
  SetUnlessEmpty(j, "db_size", db_size);
  SetUnlessEmpty(j, "db_free", monitor.GetDBFree());
  j["downloads_path"] = monitor.downloads_path();
  SetUnlessEmpty(j, "downloads_size", downloads_size);
  SetUnlessEmpty(j, "downloads_free", monitor.GetDownloadsFree());
  return j;
}

}  // namespace

Response Handler::HandleStatus(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  OverpassStatus overpass = overpass_->GetStatus();
  Json downloader = DownloaderPart(*aria2_);
  // The monitor's record already holds the database size; walk once.
  const std::string& db_size = overpass.db_size;
  std::string downloads_size = overpass_->GetDownloadsSize();
  RegionList regions = regions_->GetActiveRegions();

  Json body = Json::object();
  body["overpass"] = OverpassPart(overpass, db_size);
  body["downloader"] = std::move(downloader);
  body["disk"] = DiskPart(*overpass_, db_size, downloads_size);
  body["regions"] = RegionListJson(regions);
  return JsonReply(200, body);
}

Response Handler::HandleConfig(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  RegionList regions = regions_->GetActiveRegions();
  Json names = Json::array();
  for (const RegionState& region : regions.value_or(std::vector<RegionState>{})) {
    names.push_back(region.region.name);
  }
  return JsonReply(200, SortedObject({
                            {"active_regions", RegionListJson(regions)},
                            {"continents", ContinentsJson(catalogue_->continents())},
                            {"regions", std::move(names)},
                        }));
}

}  // namespace mapkeeper
