/*
 * Builds region records from identifiers and moves them to and from JSON. A RegionDefinitions
 * holds two server URLs and a continent table, fixed at construction; a lookup tries the planet
 * first, then scans the table, and composes a fresh Region by appending paths to the stored URLs.
 * The appends neither add nor drop a slash, so each URL must come in the form its suffixes expect.
 */
#include "catalogue/region.h"

namespace mapkeeper {

Json Region::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["name_en"] = name_en;
  j["planet_url"] = planet_url;
  j["diff_url"] = diff_url;
  j["approx_size"] = approx_size;
  j["description"] = description;
  j["description_en"] = description_en;
  if (is_planet) j["is_planet"] = true;
  return j;
}

JsonFields& Region::BindJson(JsonFields& fields) {
  return fields.Text("id", &id)
      .Text("name", &name)
      .Text("name_en", &name_en)
      .Text("planet_url", &planet_url)
      .Text("diff_url", &diff_url)
      .Text("approx_size", &approx_size)
      .Text("description", &description)
      .Text("description_en", &description_en)
      .Flag("is_planet", &is_planet);
}

RegionDefinitions::RegionDefinitions(std::string_view extract_server_url,
                                     std::string_view planet_server_url)
    : extract_server_url_(extract_server_url),
      planet_server_url_(planet_server_url),
      continents_(Continents(extract_server_url)) {}

Region RegionDefinitions::Planet() const {
  return Region{.id = "planet",
                .name = "全球",
                .name_en = "Planet",
                .planet_url = planet_server_url_ + "/pbf/planet-latest.osm.pbf.torrent",
                .diff_url = planet_server_url_ + "/replication/minute/",
                .approx_size = "87 GB",
                .is_planet = true};
}

Region RegionDefinitions::continentRegion(const Continent& c) const {
  return Region{.id = c.id,
                .name = c.name,
                .name_en = c.name_en,
                .planet_url = extract_server_url_ + c.id + "-latest.osm.pbf",
                .diff_url = extract_server_url_ + c.id + "-updates/",
                .approx_size = c.size};
}

std::string RegionDefinitions::planetServerHost() const {
  std::string_view host = planet_server_url_;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, host.find('/'));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut after "]" and not at the first ":":
  // "[::1]:80" gives "[::1]".
  if (!host.empty() && host.front() == '[') return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

std::optional<Region> RegionDefinitions::findRegionByID(std::string_view id) const {
  if (id == "planet") return Planet();
  for (const Continent& c : continents_) {
    if (c.id == id) return continentRegion(c);
  }
  return std::nullopt;
}

}  // namespace mapkeeper
