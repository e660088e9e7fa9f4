// The region catalogue: the fixed table of continents, and for each
// continent the extracts that its directory listing on the extract server
// offers, kept for an hour after each fetch (a minute when it held none).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/country_index.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/mutex.h"

namespace mapkeeper {

// One row of the continent table.
struct Continent {
  std::string id;         // lower-case words joined by "-"; also the name of the
                          // continent's directory and extract on the extract server
  std::string name;       // Chinese name
  std::string name_en;    // English name
  std::string index_url;  // the extract server base URL, id, "/"
  std::string size;       // approximate size of the whole-continent extract ("7.4 GB")

  // Every key in field order, also when empty.
  Json ToJson() const;
};

// The eight continents in their fixed display order, with their listings
// under "extract_server_url" (which ends in "/").
std::vector<Continent> Continents(std::string_view extract_server_url);

// A continent's extracts as fetched once; shared by every reader and never
// modified after it is made.
using CountryList = std::shared_ptr<const std::vector<CountryEntry>>;

// The continent table and the per-continent cache of country indexes.
// Thread-safe.
class CountryCatalogue {
 public:
  static constexpr std::chrono::seconds kFetchTimeout{30};
  static constexpr std::chrono::hours kCacheLifetime{1};
  // A listing without extracts is most often one that is still being set
  // up, or of a layout not read: it is asked for again soon.
  static constexpr std::chrono::minutes kEmptyCacheLifetime{1};

  // "http" and "clock" must outlive the catalogue. "extract_server_url" ends
  // in "/". Each listing fetch, body included, is bounded by "fetch_timeout".
  CountryCatalogue(std::string_view extract_server_url, HttpClient* http, Clock* clock,
                   std::chrono::milliseconds fetch_timeout = kFetchTimeout);
  CountryCatalogue(const CountryCatalogue&) = delete;
  CountryCatalogue& operator=(const CountryCatalogue&) = delete;

  // The continent table, constant for the catalogue's life.
  const std::vector<Continent>& continents() const { return continents_; }

  // The extracts of the continent "id" (exact, case-sensitive), never null.
  // A list stored less than an hour ago (an empty one: a minute) is
  // returned as it is; otherwise the listing is fetched, with no lock held,
  // and the result stored. Errors: "unknown continent: %s" (nothing
  // fetched), "failed to fetch countries for %s: %w" (the cache is left as
  // it was, so the next call fetches again, and a stale list is not
  // returned).
  Result<CountryList> GetContinentCountries(const std::string& id) EXCLUDES(mu_);

 private:
  // The list stored for "id" if it is fresh, else null.
  CountryList cachedCountries(const std::string& id) const EXCLUDES(mu_);

  const std::vector<Continent> continents_;
  HttpClient* const http_;
  Clock* const clock_;
  const std::chrono::milliseconds fetch_timeout_;

  // Shared for lookups, exclusive for stores; never held during a fetch.
  mutable SharedMutex mu_;
  // Keyed by continent id; both entries of a continent are written together
  // and replaced on refresh, never removed.
  std::map<std::string, CountryList> countryCache_ GUARDED_BY(mu_);
  std::map<std::string, std::chrono::system_clock::time_point> cacheTime_ GUARDED_BY(mu_);
};

}  // namespace mapkeeper
