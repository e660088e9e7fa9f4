// The country index of one continent: the extract files that the extract
// server's directory listing offers, read from the listing page, merged by
// extract and named in English and Chinese.
//
// Everything here is stateless and thread-safe. The caching of whole
// listings lives in CountryCatalogue (catalogue.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

namespace mapkeeper {

// One extract file of a continent's listing.
struct CountryEntry {
  std::string name;        // English display name, extractCountryName(filename)
  std::string name_zh;     // countryNameZH()[name], or name where there is none
  std::string file_url;    // the listing's URL followed by filename
  std::string size;        // size text as Apache writes it ("3.9G", "57"), or ""
  std::string updated_at;  // "YYYY-MM-DD HH:MM", or ""
  std::string filename;    // the link target as written in the listing

  // Every key in field order, also when empty.
  Json ToJson() const;
};

// English display name -> Chinese name, 225 entries, keyed as
// extractCountryName spells them ("Us Northeast", "Bosnia Herzegovina").
// Built on first use; read-only and thread-safe afterwards.
const std::map<std::string, std::string, std::less<>>& countryNameZH();

// The English display name of an extract file: without ".osm.pbf", a date
// code ("-230101") and "-latest", every "-"-separated word capitalised and
// joined with blanks; "Taiwan" becomes "China Taiwan".
// "bosnia-herzegovina-latest.osm.pbf" -> "Bosnia Herzegovina".
std::string extractCountryName(std::string_view filename);

// Merges the entries of one extract: dated snapshots ("name-YYMMDD.osm.pbf")
// collapse into the one with the greatest date code (the first one on equal
// codes); every other file name, "-latest" ones included, stands on its own.
// The result is sorted by name in byte order, entries with equal names by
// file name.
std::vector<CountryEntry> deduplicateCountries(std::vector<CountryEntry> entries);

// The ".osm.pbf" extracts of a directory listing page, merged by
// deduplicateCountries: Apache's (mod_autoindex) in table layout, one <tr>
// row per line, or in <pre> layout, and nginx's (autoindex), one file per
// line. A page with a "<tr" is read by its table rows (each on one line),
// any other by its lines; rows or lines of other layouts yield nothing. Links are taken as
// relative to "base_url". Dates are given as "YYYY-MM-DD HH:MM" (nginx's
// "12-Jun-2024 21:21" becomes "2024-06-12 21:21"), sizes as Apache writes
// them: a number of bytes, as nginx writes it, becomes "71M", "3.9G".
std::vector<CountryEntry> parseDirectoryListing(std::string_view html, std::string_view base_url);

// GETs the listing at "index_url" through "http", bounding the whole
// exchange by "timeout" and the body by 8 MiB, and parses it. Errors:
// "HTTP request failed: %w" when no answer arrived, "HTTP %d" for a status
// other than 200, "read body failed: %w" when the body broke off or passed
// 8 MiB.
Result<std::vector<CountryEntry>> fetchGeofabrikIndex(HttpClient& http,
                                                      const std::string& index_url,
                                                      std::chrono::milliseconds timeout);

}  // namespace mapkeeper
