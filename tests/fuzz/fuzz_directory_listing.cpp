// Extract server listings: any page parses, and every entry it yields is a
// relative ".osm.pbf" link under the listing's URL, named from its file
// name, in the merged order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "catalogue/country_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view base = "http://127.0.0.1/europe/";
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::vector<mapkeeper::CountryEntry> entries = mapkeeper::parseDirectoryListing(html, base);
  for (size_t i = 0; i < entries.size(); ++i) {
    const mapkeeper::CountryEntry& e = entries[i];
    if (!e.filename.ends_with(".osm.pbf") || e.filename.starts_with('?')) std::abort();
    if (e.file_url != std::string(base) + e.filename) std::abort();
    if (e.name != mapkeeper::extractCountryName(e.filename)) std::abort();
    if (e.name_zh.empty() != e.name.empty()) std::abort();  // a name without entry is its own
    if (e.updated_at.empty() && !e.size.empty()) std::abort();
    if (i > 0 &&
        std::tie(entries[i - 1].name, entries[i - 1].filename) >= std::tie(e.name, e.filename)) {
      std::abort();
    }
  }
  return 0;
}
