// The region endpoints of the Handler: the region list, and adding,
// removing and activating regions through the RegionManager. Every error
// is a JSON body with status 400 (or the plain-text 405).

#include <string>

#include "api/handler.h"
#include "api/region_json.h"
#include "api/reply.h"
#include "region/region_manager.h"

namespace mapkeeper {
namespace {

constexpr std::string_view kRegionsPrefix = "/v1/api/regions/";

struct AddRegionRequest {
  std::string region_id;
  std::string name;
  std::string name_en;
  std::string planet_url;
  std::string diff_url;
  std::string approx_size;
  std::string proxy;
  bool is_planet = false;
};

// The first field of "req" that holds a line break, by its JSON key, or
// null. Such a value would be written into region.conf, which is read back
// line by line.
const char* FieldWithLineBreak(const AddRegionRequest& req) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"region_id", &req.region_id},   {"name", &req.name},         {"name_en", &req.name_en},
      {"planet_url", &req.planet_url}, {"diff_url", &req.diff_url},
  };
  for (const auto& [key, value] : fields) {
    if (value->find_first_of("\r\n") != std::string::npos) return key;
  }
  return nullptr;
}

Response RegionReply(const Result<RegionState>& added) {
  if (!added.ok()) return JsonErrorReply(400, added.error().message());
  return JsonReply(200, added->ToJson());
}

Response AddRegion(RegionManager& regions, const Request& r) {
  AddRegionRequest req;
  JsonFields body;
  body.Text("region_id", &req.region_id)
      .Text("name", &req.name)
      .Text("name_en", &req.name_en)
      .Text("planet_url", &req.planet_url)
      .Text("diff_url", &req.diff_url)
      .Text("approx_size", &req.approx_size)
      .Text("proxy", &req.proxy)
      .Flag("is_planet", &req.is_planet);
  if (!DecodeJsonBody(r.message.body(), body).ok()) {
    return JsonErrorReply(400, "Invalid request body");
  }
  if (req.is_planet) return RegionReply(regions.AddPlanetRegion(req.proxy));

  if (req.planet_url.empty()) return JsonErrorReply(400, "planet_url is required");
  // A region without an ID could never be removed or activated.
  if (req.region_id.empty()) return JsonErrorReply(400, "region_id is required");
  if (const char* key = FieldWithLineBreak(req)) {
    return JsonErrorReply(400, std::string(key) + " must not contain line breaks");
  }
  const std::string& name = req.name.empty() ? req.region_id : req.name;
  const std::string& name_en = req.name_en.empty() ? req.region_id : req.name_en;
  return RegionReply(regions.AddRegion(req.region_id, req.planet_url, req.diff_url, name, name_en,
                                       req.approx_size, req.proxy));
}

Response RemoveRegion(RegionManager& regions, const Request& r) {
  std::string region_id;
  JsonFields body;
  body.Text("region_id", &region_id);
  if (!DecodeJsonBody(r.message.body(), body).ok()) {
    return JsonErrorReply(400, "Invalid request body");
  }
  if (region_id.empty()) return JsonErrorReply(400, "region_id is required");
  if (Status s = regions.RemoveRegion(region_id); !s.ok()) {
    return JsonErrorReply(400, s.error().message());
  }
  return JsonReply(200, SortedObject({{"status", "removed"}}));
}

}  // namespace

Response Handler::HandleRegions(const Request& r) const {
  if (Accepts(r, "GET")) {
    return JsonReply(200, SortedObject({{"active", RegionListJson(regions_->GetActiveRegions())}}));
  }
  if (Accepts(r, "POST")) return AddRegion(*regions_, r);
  if (Accepts(r, "DELETE")) return RemoveRegion(*regions_, r);
  return MethodNotAllowed();
}

Response Handler::HandleRegionActivate(const Request& r) const {
  if (!Accepts(r, "POST")) return MethodNotAllowed();
  // "<id>/activate", or "<id>" alone; any other path names nothing.
  std::vector<std::string> segments = PathSegments(r, kRegionsPrefix);
  const std::string& id = segments.front();
  if (id.empty()) return JsonErrorReply(400, "Region ID is required");
  if (segments.size() > 2 || (segments.size() == 2 && segments[1] != "activate")) {
    return PlainErrorReply(404, "404 page not found");
  }
  if (Status s = regions_->ActivateRegion(id); !s.ok()) {
    return JsonErrorReply(400, s.error().message());
  }
  return JsonReply(200, SortedObject({{"region_id", id}, {"status", "activated"}}));
}

}  // namespace mapkeeper
