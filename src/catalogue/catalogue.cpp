/*
 * Turns a built-in continent table into listing URLs and answers requests for a continent's
 * extracts from memory or over HTTP. A request first looks in the two cache maps under a shared
 * lock, then checks the id against the table, fetches and parses the listing, and stores list and
 * time under an exclusive lock. Failures return before the store, so they are never cached.
 */
#include "catalogue/catalogue.h"

#include <algorithm>
#include <utility>

namespace mapkeeper {
namespace {

struct ContinentRow {
  const char* id;
  const char* name;
  const char* name_en;
  const char* size;
};

// An id is both the key callers pass in and the directory part of the listing URL, so changing one
// changes both.
constexpr ContinentRow kContinents[] = {
    {"africa", "非洲", "Africa", "7.4 GB"},
    {"antarctica", "南极洲", "Antarctica", "31.5 MB"},
    {"asia", "亚洲", "Asia", "14.8 GB"},
    {"australia-oceania", "大洋洲", "Australia & Oceania", "1.4 GB"},
    {"central-america", "中美洲", "Central America", "736 MB"},
    {"europe", "欧洲", "Europe", "32.0 GB"},
    {"north-america", "北美洲", "North America", "17.7 GB"},
    {"south-america", "南美洲", "South America", "3.7 GB"},
};

}  // namespace

Json Continent::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["name_en"] = name_en;
  j["index_url"] = index_url;
  j["size"] = size;
  return j;
}

std::vector<Continent> Continents(std::string_view extract_server_url) {
  std::vector<Continent> table;
  for (const ContinentRow& row : kContinents) {
    std::string index_url = std::string(extract_server_url) + row.id + "/";
    table.push_back(Continent{row.id, row.name, row.name_en, std::move(index_url), row.size});
  }
  return table;
}

CountryCatalogue::CountryCatalogue(std::string_view extract_server_url, HttpClient* http,
                                   Clock* clock, std::chrono::milliseconds fetch_timeout)
    : continents_(Continents(extract_server_url)),
      http_(http),
      clock_(clock),
      fetch_timeout_(fetch_timeout) {}

CountryList CountryCatalogue::cachedCountries(const std::string& id) const {
  ReaderMutexLock lock(&mu_);
  auto list = countryCache_.find(id);
  auto stored = cacheTime_.find(id);
  if (list == countryCache_.end() || stored == cacheTime_.end()) return nullptr;
  const std::chrono::seconds lifetime =
      list->second->empty() ? std::chrono::seconds(kEmptyCacheLifetime) : kCacheLifetime;
  // An age equal to the lifetime is already stale: an empty list is served at 59 seconds, not at
  // 60.
  if (clock_->Now() - stored->second >= lifetime) return nullptr;
  return list->second;
}

Result<CountryList> CountryCatalogue::GetContinentCountries(const std::string& id) {
  if (CountryList cached = cachedCountries(id)) return cached;

  auto continent = std::find_if(continents_.begin(), continents_.end(),
                                [&](const Continent& c) { return c.id == id; });
  if (continent == continents_.end()) return Error::New("unknown continent: " + id);

  // Fetch without the lock: a slow extract server delays only the requests
  // waiting for this listing. Two requests may both fetch; the later store wins.
  Result<std::vector<CountryEntry>> fetched =
      fetchGeofabrikIndex(*http_, continent->index_url, fetch_timeout_);
  if (!fetched.ok())
    return Error::Wrap("failed to fetch countries for " + id + ": ", fetched.error());

  auto list = std::make_shared<const std::vector<CountryEntry>>(std::move(fetched).value());
  WriterMutexLock lock(&mu_);
  countryCache_[id] = list;
  // Read after the fetch, so a slow download does not use up the lifetime. Readers still holding
  // the replaced list keep it alive through their own pointer.
  cacheTime_[id] = clock_->Now();
  return list;
}

}  // namespace mapkeeper
