// Region definitions: the Region record, and the regions that the service
// defines by identifier alone, the whole planet and the continents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "catalogue/catalogue.h"

namespace mapkeeper {

// One OpenStreetMap extract with which the Overpass server can be loaded.
struct Region {
  std::string id;
  std::string name;         // display name
  std::string name_en;      // English display name
  std::string planet_url;   // the file to download: an extract, or the planet's torrent
  std::string diff_url;     // directory of the extract's replication updates; may be ""
  std::string approx_size;  // approximate download size, display text; may be ""
  std::string description;
  std::string description_en;
  bool is_planet = false;  // the whole-planet region

  // Every text key in field order, also when empty; "is_planet" only when
  // true.
  Json ToJson() const;

  // Binds every field to its key in "fields", for reading a region, or a
  // record that carries a region's keys, from JSON; a key that is missing
  // leaves its field as it is. "*this" must outlive the bindings' use.
  JsonFields& BindJson(JsonFields& fields);
};

// The definitions of the identifiers the service knows by themselves:
// "planet" and the continent ids. A value; thread-safe.
class RegionDefinitions {
 public:
  // "extract_server_url" ends in "/"; "planet_server_url" has no trailing "/".
  RegionDefinitions(std::string_view extract_server_url, std::string_view planet_server_url);

  // The whole planet, downloaded through its torrent file.
  Region Planet() const;

  // A new definition for "planet" or a continent id (exact, case-sensitive),
  // or nothing for any other identifier.
  std::optional<Region> findRegionByID(std::string_view id) const;

  // The continent table the definitions are built from.
  const std::vector<Continent>& continents() const { return continents_; }

  // The host name of the planet server ("planet.openstreetmap.org"), by
  // which a URL is recognised as pointing there.
  std::string planetServerHost() const;

 private:
  // The whole-continent extract and its updates, which lie beside the
  // continent's directory on the extract server.
  Region continentRegion(const Continent& c) const;

  const std::string extract_server_url_;
  const std::string planet_server_url_;
  const std::vector<Continent> continents_;
};

}  // namespace mapkeeper
