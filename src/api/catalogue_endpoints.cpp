// The catalogue endpoints of the Handler: the continent table and the
// extracts of one continent.

#include "api/handler.h"
#include "api/region_json.h"
#include "api/reply.h"
#include "catalogue/catalogue.h"

namespace mapkeeper {
namespace {

constexpr std::string_view kContinentsPrefix = "/v1/api/continents/";

// The extracts as a JSON list; a listing that yielded none is written as
// null.
Json CountriesJson(const std::vector<CountryEntry>& countries) {
  if (countries.empty()) return nullptr;
  Json list = Json::array();
  for (const CountryEntry& c : countries) list.push_back(c.ToJson());
  return list;
}

}  // namespace

Response Handler::HandleContinents(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  return continents_reply_;
}

Response Handler::HandleContinentCountries(const Request& r) const {
  if (!Accepts(r, "GET")) return MethodNotAllowed();
  // The ID is the first segment; what follows it ("/countries") is not read.
  std::string id = PathSegments(r, kContinentsPrefix).front();
  if (id.empty()) return JsonErrorReply(400, "Continent ID is required");

  Result<CountryList> countries = catalogue_->GetContinentCountries(id);
  if (!countries.ok()) return JsonErrorReply(400, countries.error().message());
  return JsonReply(200,
                   SortedObject({{"continent_id", id}, {"countries", CountriesJson(**countries)}}));
}

}  // namespace mapkeeper
