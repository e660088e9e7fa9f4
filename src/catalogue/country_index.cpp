#include "catalogue/country_index.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace mapkeeper {
namespace {

// A continent's listing is some hundreds of KB; the limit leaves room for
// many times that and stops a server that sends without end.
constexpr size_t kListingMaxBody = 8 << 20;

// The patterns of a listing and its file names. RE2's "." does not match a
// line break, so a table row is found only when it lies on one line.
struct Patterns {
  RE2 row{R"re(<tr[^>]*>.*?</tr>)re"};
  RE2 link{R"re(<a\s+href="([^"]+\.osm\.pbf)"[^>]*>([^<]+)</a>)re"};
  // Apache writes "2024-06-12 21:21", nginx "12-Jun-2024 21:21".
  RE2 date{R"re((\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2})|(\d{2})-([A-Z][a-z]{2})-(\d{4})\s+(\d{2}:\d{2}))re"};
  RE2 size{R"re((\d[\d.]*[KMGT]?))re"};
  RE2 date_code{R"re(-(\d{6})\.osm\.pbf$)re"};  // of a dated snapshot's file name
  RE2 name_date_code{R"re(-\d{6}$)re"};         // the same, once ".osm.pbf" is gone
};

// Compiled once, on first use, and never destroyed, so that no thread can
// see them go away while the process exits.
const Patterns& ListingPatterns() {
  static const Patterns* const p = new Patterns;
  return *p;
}

void StripSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

// "YYYY-MM-DD HH:MM" from the parts of nginx's "DD-Mon-YYYY HH:MM", or
// nothing for a month name that is none.
std::optional<std::string> IsoDate(const std::string& day, const std::string& month,
                                   const std::string& year, const std::string& time) {
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < std::size(kMonths); ++i) {
    if (month != kMonths[i]) continue;
    const char number[] = {static_cast<char>('0' + (i + 1) / 10),
                           static_cast<char>('0' + (i + 1) % 10), '\0'};
    return year + "-" + number + "-" + day + " " + time;
  }
  return std::nullopt;
}

// A size as the listing wrote it, or in Apache's short form when it is a
// number of bytes (as nginx writes it): below 973 the number itself, else
// in K, M, G... of 1024, with one decimal below 10 ("3.9G") and none from
// there on ("71M").
std::string ShortSize(const std::string& written) {
  uint64_t bytes = 0;
  const char* end = written.data() + written.size();
  auto [stop, error] = std::from_chars(written.data(), end, bytes);
  if (error != std::errc() || stop != end || bytes < 973) return written;
  constexpr char kUnits[] = "KMGTPE";
  for (int unit = 0;; ++unit) {
    const uint64_t remainder = bytes & 1023;
    bytes >>= 10;
    if (bytes >= 973) continue;
    if (bytes < 9 || (bytes == 9 && remainder < 973)) {
      uint64_t tenths = (remainder * 5 + 256) / 512;
      if (tenths >= 10) {
        ++bytes;
        tenths = 0;
      }
      return std::to_string(bytes) + "." + std::to_string(tenths) + kUnits[unit];
    }
    if (remainder >= 512) ++bytes;
    return std::to_string(bytes) + kUnits[unit];
  }
}

// The entry of one table row or listing line, or nothing when it links no
// extract.
std::optional<CountryEntry> ParseRow(std::string_view row, std::string_view base_url) {
  const Patterns& p = ListingPatterns();
  std::string filename;
  if (!RE2::PartialMatch(row, p.link, &filename)) return std::nullopt;
  // Links such as "?C=N;O=D" re-sort the listing; they name no file.
  if (filename.starts_with('?')) return std::nullopt;

  CountryEntry e;
  e.name = extractCountryName(filename);
  auto zh = countryNameZH().find(e.name);
  e.name_zh = zh != countryNameZH().end() && !zh->second.empty() ? zh->second : e.name;
  e.file_url = std::string(base_url) + filename;
  re2::StringPiece date[6];
  const re2::StringPiece text(row);
  if (p.date.Match(text, 0, text.size(), RE2::UNANCHORED, date, 6)) {
    std::optional<std::string> updated_at =
        !date[1].empty() ? std::string(date[1])
                         : IsoDate(std::string(date[2]), std::string(date[3]),
                                   std::string(date[4]), std::string(date[5]));
    if (updated_at) {
      e.updated_at = std::move(*updated_at);
      // The size is the first number after the date: it stands in the next cell.
      std::string_view after = row.substr(date[0].data() + date[0].size() - row.data());
      std::string size;
      if (RE2::PartialMatch(after, p.size, &size)) e.size = ShortSize(size);
    }
  }
  e.filename = std::move(filename);
  return e;
}

}  // namespace

Json CountryEntry::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["name_zh"] = name_zh;
  j["file_url"] = file_url;
  j["size"] = size;
  j["updated_at"] = updated_at;
  j["filename"] = filename;
  return j;
}

std::string extractCountryName(std::string_view filename) {
  std::string name(filename);
  StripSuffix(name, ".osm.pbf");
  RE2::Replace(&name, ListingPatterns().name_date_code, "");
  StripSuffix(name, "-latest");
  // Capitalise the first letter of every "-"-separated word, then turn the
  // separators into blanks; empty words stay, as runs of blanks.
  for (size_t i = 0; i < name.size(); ++i) {
    bool word_start = i == 0 || name[i - 1] == '-';
    if (word_start && name[i] >= 'a' && name[i] <= 'z')
      name[i] = static_cast<char>(name[i] - 'a' + 'A');
  }
  std::replace(name.begin(), name.end(), '-', ' ');
  return name == "Taiwan" ? "China Taiwan" : name;
}

std::vector<CountryEntry> deduplicateCountries(std::vector<CountryEntry> entries) {
  struct Kept {
    std::string date_code;  // "" for a file name without one, the smallest code
    CountryEntry entry;
  };
  std::map<std::string, Kept> by_extract;
  for (CountryEntry& e : entries) {
    // Dated snapshots of one extract share the key "name"; every other file
    // is keyed by its name without ".osm.pbf".
    std::string key = e.filename;
    std::string date_code;
    if (RE2::PartialMatch(key, ListingPatterns().date_code, &date_code)) {
      RE2::Replace(&key, ListingPatterns().date_code, "");
    }
    StripSuffix(key, ".osm.pbf");
    auto seen = by_extract.find(key);
    if (seen != by_extract.end() && date_code <= seen->second.date_code) continue;
    by_extract[key] = Kept{std::move(date_code), std::move(e)};
  }

  std::vector<CountryEntry> merged;
  merged.reserve(by_extract.size());
  for (auto& [key, kept] : by_extract) merged.push_back(std::move(kept.entry));
  // File names are unique among the kept entries, so the order is total.
  std::sort(merged.begin(), merged.end(), [](const CountryEntry& a, const CountryEntry& b) {
    return std::tie(a.name, a.filename) < std::tie(b.name, b.filename);
  });
  return merged;
}

std::vector<CountryEntry> parseDirectoryListing(std::string_view html, std::string_view base_url) {
  const re2::StringPiece text(html);
  std::vector<CountryEntry> entries;
  re2::StringPiece row;
  // Rows never overlap: the next search starts where a row ended.
  for (size_t pos = 0;
       ListingPatterns().row.Match(text, pos, text.size(), RE2::UNANCHORED, &row, 1);
       pos = row.data() + row.size() - text.data()) {
    if (std::optional<CountryEntry> e = ParseRow(row, base_url)) entries.push_back(std::move(*e));
  }
  // A page without a table lists one file per line.
  const bool table = html.find("<tr") != std::string_view::npos;
  for (size_t start = 0; !table && start < html.size();) {
    size_t end = html.find('\n', start);
    if (end == std::string_view::npos) end = html.size();
    if (std::optional<CountryEntry> e = ParseRow(html.substr(start, end - start), base_url))
      entries.push_back(std::move(*e));
    start = end + 1;
  }
  return deduplicateCountries(std::move(entries));
}

Result<std::vector<CountryEntry>> fetchGeofabrikIndex(HttpClient& http,
                                                      const std::string& index_url,
                                                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = index_url;
  request.timeout = timeout;
  request.max_body_bytes = kListingMaxBody;
  Result<HttpResponse> response = http.Do(request);
  if (!response.ok()) return Error::Wrap("HTTP request failed: ", response.error());
  if (response->status != 200) return Error::New("HTTP " + std::to_string(response->status));
  if (response->body_error) return Error::Wrap("read body failed: ", *response->body_error);
  return parseDirectoryListing(response->body, index_url);
}

}  // namespace mapkeeper
