// The region endpoints of the Handler: the region list, and adding,
// removing, activating and re-importing regions through the region list.
// Every error is a JSON body with status 400 (or the plain-text 405).

#include <optional>
#include <string>

#include "api/handler.h"
#include "api/input_checks.h"
#include "api/region_json.h"
#include "api/reply.h"
#include "region/regions.h"

namespace mapkeeper {
namespace {

// Reads region requests, checks their input and passes them to the region manager, whose outcome
// becomes the reply. The list endpoint picks the operation by HTTP method and takes its arguments
// from a JSON body; the action endpoint takes both ID and action from the path after this prefix.
// Input is checked before the manager is called, so a request refused for its form changes no
// region.
constexpr std::string_view kRegionsPrefix = "/v1/api/regions/";

// The decoded body of an add request. With is_planet set, only proxy is used and the other texts
// are ignored.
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

// The first fault of the texts that go on to aria2 and into region.conf,
// as the message of a 400 reply.
std::optional<std::string> FirstFault(const AddRegionRequest& req) {
  // The order decides which message the client sees when several fields are wrong: the ID is
  // judged first, then the plain texts, then the URLs.
  if (auto fault = CheckText("region_id", req.region_id)) return fault;
  if (auto fault = CheckRegionId(req.region_id)) return fault;
  const std::pair<const char*, const std::string*> texts[] = {
      {"name", &req.name},
      {"name_en", &req.name_en},
      {"diff_url", &req.diff_url},
      {"approx_size", &req.approx_size},
  };
  for (const auto& [key, value] : texts) {
    if (auto fault = CheckText(key, *value)) return fault;
  }
  // Unlike diff_url and proxy, planet_url goes through a check that is not the optional one, since
  // a region cannot be added without it.
  if (auto fault = CheckDownloadUrl("planet_url", req.planet_url)) return fault;
  if (auto fault = CheckOptionalHttpUrl("diff_url", req.diff_url)) return fault;
  return CheckOptionalHttpUrl("proxy", req.proxy);
}

Response RegionReply(const Result<RegionState>& added) {
  // A refusal by the manager is passed on in its own words, always as a 400; on success the record
  // is sent with its secrets hidden.
  if (!added.ok()) return JsonErrorReply(400, added.error().message());
  return JsonReply(200, added->ToJson(RegionState::Secrets::kHidden));
}

Response AddRegion(Regions& regions, const Request& r) {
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
  // The planet branch comes before the required-field checks, because such a request needs neither
  // region_id nor planet_url.
  if (req.is_planet) {
    if (auto fault = CheckOptionalHttpUrl("proxy", req.proxy)) return JsonErrorReply(400, *fault);
    return RegionReply(regions.AddPlanetRegion(req.proxy));
  }

  if (req.planet_url.empty()) return JsonErrorReply(400, "planet_url is required");
  // A region without an ID could never be removed or activated.
  if (req.region_id.empty()) return JsonErrorReply(400, "region_id is required");
  if (auto fault = FirstFault(req)) return JsonErrorReply(400, *fault);
  // Both names fall back to the ID, not to each other: region_id "monaco" with name "Monaco-Ville"
  // and no name_en gives name_en "monaco". The references point into req, which outlives the call
  // below.
  const std::string& name = req.name.empty() ? req.region_id : req.name;
  const std::string& name_en = req.name_en.empty() ? req.region_id : req.name_en;
  return RegionReply(regions.AddRegion(req.region_id, req.planet_url, req.diff_url, name, name_en,
                                       req.approx_size, req.proxy));
}

Response RemoveRegion(Regions& regions, const Request& r) {
  std::string region_id;
  // Starts as false so that the downloaded file is kept unless the request asks for its deletion.
  bool delete_file = false;
  JsonFields body;
  body.Text("region_id", &region_id).Flag("delete_file", &delete_file);
  if (!DecodeJsonBody(r.message.body(), body).ok()) {
    return JsonErrorReply(400, "Invalid request body");
  }
  if (region_id.empty()) return JsonErrorReply(400, "region_id is required");
  if (Status s =
          regions.RemoveRegion(region_id, delete_file ? FileRemoval::kDelete : FileRemoval::kKeep);
      !s.ok()) {
    // kErrNotWritten is the one error reported as 500, a failure on the service's side; any other
    // counts as a fault of the request.
    return JsonErrorReply(s.error().Is(kErrNotWritten) ? 500 : 400, s.error().message());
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

Response Handler::HandleRegionAction(const Request& r) const {
  if (!Accepts(r, "POST")) return MethodNotAllowed();
  // "<id>/activate" or "<id>" alone, and "<id>/reimport"; any other path
  // names nothing.
  std::vector<std::string> segments = PathSegments(r, kRegionsPrefix);
  // PathSegments returns at least one segment, so front() is valid even when nothing follows the
  // prefix; that case gives an empty ID and the 400 below.
  const std::string& id = segments.front();
  if (id.empty()) return JsonErrorReply(400, "Region ID is required");
  const std::string action = segments.size() == 2 ? segments[1] : "activate";
  // The size must be tested as well, because "x/foo/bar" has three segments and would get the
  // default action "activate" above. "x/" splits into "x" and "", and the empty action is refused
  // here too.
  if (segments.size() > 2 || (action != "activate" && action != "reimport")) {
    return PlainErrorReply(404, "404 page not found");
  }
  const bool reimport = action == "reimport";
  Status s = reimport ? regions_->ReimportRegion(id) : regions_->ActivateRegion(id);
  if (!s.ok()) {
    return JsonErrorReply(s.error().Is(kErrNotWritten) ? 500 : 400, s.error().message());
  }
  return JsonReply(200, SortedObject({{"region_id", id},
                                      {"status", reimport ? "downloading" : "activated"}}));
}

}  // namespace mapkeeper
