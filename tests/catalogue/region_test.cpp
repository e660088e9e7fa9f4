/*
 * Checks that looking up a region by identifier yields its complete record, and that a region can
 * be read from JSON text and written back. The tests share one constant set of definitions built
 * from two base URLs. Records are compared as encoded text, so key order and left-out keys are
 * pinned along with the values.
 */
#include "catalogue/region.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

// The ports differ so that swapped bases would show: the continents' URLs start with the first
// argument, the planet's with the second. One ends in a slash and the other does not, yet the
// expected URLs have a single slash at the join.
const RegionDefinitions kDefinitions("http://127.0.0.1:9/", "http://127.0.0.1:8");

TEST(findRegionByID, DefinesThePlanetAndTheContinents) {
  // The planet's text alone carries is_planet; for a continent the flag is false and its key is
  // left out.
  const std::pair<std::string, std::string> cases[] = {
      {"planet", R"({"id":"planet","name":"全球","name_en":"Planet",)"
                 R"("planet_url":"http://127.0.0.1:8/pbf/planet-latest.osm.pbf.torrent",)"
                 R"("diff_url":"http://127.0.0.1:8/replication/minute/","approx_size":"87 GB",)"
                 R"("description":"","description_en":"","is_planet":true})"},
      {"europe", R"({"id":"europe","name":"欧洲","name_en":"Europe",)"
                 R"("planet_url":"http://127.0.0.1:9/europe-latest.osm.pbf",)"
                 R"("diff_url":"http://127.0.0.1:9/europe-updates/","approx_size":"32.0 GB",)"
                 R"("description":"","description_en":""})"},
      {"antarctica",
       R"({"id":"antarctica","name":"南极洲","name_en":"Antarctica",)"
       R"("planet_url":"http://127.0.0.1:9/antarctica-latest.osm.pbf",)"
       R"("diff_url":"http://127.0.0.1:9/antarctica-updates/","approx_size":"31.5 MB",)"
       R"("description":"","description_en":""})"},
      {"south-america",
       R"({"id":"south-america","name":"南美洲","name_en":"South America",)"
       R"("planet_url":"http://127.0.0.1:9/south-america-latest.osm.pbf",)"
       R"("diff_url":"http://127.0.0.1:9/south-america-updates/","approx_size":"3.7 GB",)"
       R"("description":"","description_en":""})"},
  };
  for (const auto& [id, want] : cases) {
    std::optional<Region> region = kDefinitions.findRegionByID(id);
    ASSERT_TRUE(region.has_value()) << id;
    EXPECT_EQ(EncodeJson(region->ToJson()), want);
  }
}

TEST(findRegionByID, KnowsNoOtherIdentifier) {
  // Matching is exact: a change of case, a download file's name or the empty string finds nothing.
  for (const char* id :
       {"Planet", "Europe", "europe/germany-latest.osm.pbf", "germany-latest", "", "initial"}) {
    EXPECT_FALSE(kDefinitions.findRegionByID(id).has_value()) << id;
  }
}

TEST(Region, ReadsAndWritesItsJsonKeys) {
  struct Case {
    std::string in, out;
  };
  // Keys missing from the input are written as empty strings. In the second case the false flag
  // and the unknown "status" key both vanish from the output.
  const Case cases[] = {
      {R"({"id":"my-region","is_planet":true})",
       R"({"id":"my-region","name":"","name_en":"","planet_url":"","diff_url":"","approx_size":"",)"
       R"("description":"","description_en":"","is_planet":true})"},
      {R"({"description_en":"E","approx_size":"1 GB","name":"N",)"
       R"("status":"active","is_planet":false})",
       R"({"id":"","name":"N","name_en":"","planet_url":"","diff_url":"","approx_size":"1 GB",)"
       R"("description":"","description_en":"E"})"},
      {kDefinitions.Planet().ToJson().dump(), EncodeJson(kDefinitions.Planet().ToJson())},
  };
  for (const Case& c : cases) {
    // Decoding fills this object through the bound fields, so each case starts with a fresh one
    // and no value carries over.
    Region region;
    JsonFields fields;
    Result<Json> in = ParseJson(c.in);
    ASSERT_TRUE(in.ok()) << c.in;
    ASSERT_TRUE(region.BindJson(fields).Decode(*in).ok()) << c.in;
    EXPECT_EQ(EncodeJson(region.ToJson()), c.out);
  }
}

}  // namespace
}  // namespace mapkeeper
