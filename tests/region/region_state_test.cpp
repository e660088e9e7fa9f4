#include "region/region_state.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

// A state file entry is read into the record and written back unchanged,
// whatever its status: "download_name" is a failed region's reason and
// every other region's source, and a status this service does not know is
// kept as it was read.
TEST(RegionState, StatusAndDownloadNameReadBackAsWritten) {
  struct Case {
    const char* entry;
    RegionStatus status;
    std::string source;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"id":"a","status":"downloading","download_name":"http://e/a.pbf"})",
       RegionStatus::kDownloading, "http://e/a.pbf", ""},
      {R"({"id":"a","status":"waiting"})", RegionStatus::kWaiting, "", ""},
      {R"({"id":"a","status":"downloaded","download_name":"http://e/a.pbf"})",
       RegionStatus::kDownloaded, "http://e/a.pbf", ""},
      {R"({"id":"a","status":"active"})", RegionStatus::kActive, "", ""},
      {R"({"id":"a","status":"error","download_name":"download lost"})", RegionStatus::kError, "",
       "download lost"},
      {R"({"id":"a","status":"pending","download_name":"http://e/a.pbf"})", RegionStatus::kOther,
       "http://e/a.pbf", ""},
      {R"({"id":"a","status":"Active"})", RegionStatus::kOther, "", ""},
      {R"({"id":"a"})", RegionStatus::kOther, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Result<RegionState> r = RegionState::FromJson(*ParseJson(c.entry));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->download_source, c.source);
    EXPECT_EQ(r->failure, c.failure);
    const Json written = r->ToJson(RegionState::Secrets::kKept);
    EXPECT_EQ(written["status"], ParseJson(c.entry)->value("status", ""));
    EXPECT_EQ(written.value("download_name", ""), c.source + c.failure);
  }
}

// A region that fails keeps its source inside, and shows only the reason.
TEST(RegionState, FailedRegionShowsItsReasonNotItsSource) {
  RegionState r = RegionState::FromJson(*ParseJson(R"({"id":"a","status":"error"})")).value();
  r.download_source = "http://e/a.pbf";
  EXPECT_FALSE(r.ToJson(RegionState::Secrets::kHidden).contains("download_name"));
  r.failure = "Resource not found";
  EXPECT_EQ(r.ToJson(RegionState::Secrets::kHidden)["download_name"], "Resource not found");
}

// A download URL may carry "user:password@": every reply shows the password
// as "***", the state file keeps it.
TEST(RegionState, PasswordsInUrlsAreShownAsStarsInRepliesOnly) {
  RegionState r;
  r.region = Region{.id = "a",
                    .planet_url = "http://u:pw@e/a.osm.pbf?k=1",
                    .diff_url = "https://u:pw@e/a-updates/"};
  r.download_source = r.region.planet_url;
  r.proxy = "http://p:pw@proxy:3128";
  const Json shown = r.ToJson(RegionState::Secrets::kHidden);
  EXPECT_EQ(shown["planet_url"], "http://u:***@e/a.osm.pbf?k=1");
  EXPECT_EQ(shown["diff_url"], "https://u:***@e/a-updates/");
  EXPECT_EQ(shown["download_name"], "http://u:***@e/a.osm.pbf?k=1");
  EXPECT_EQ(shown["proxy"], "http://p:***@proxy:3128");
  EXPECT_EQ(shown.dump().find("pw"), std::string::npos);

  r.status = RegionStatus::kError;
  r.failure = "Could not fetch http://u:pw@e/a.osm.pbf";
  EXPECT_EQ(r.ToJson(RegionState::Secrets::kHidden)["download_name"],
            "Could not fetch http://***@e/a.osm.pbf");

  const Json kept = r.ToJson(RegionState::Secrets::kKept);
  EXPECT_EQ(kept["planet_url"], "http://u:pw@e/a.osm.pbf?k=1");
  EXPECT_EQ(kept["diff_url"], "https://u:pw@e/a-updates/");
  EXPECT_EQ(kept["download_name"], "Could not fetch http://u:pw@e/a.osm.pbf");
  EXPECT_EQ(kept["proxy"], "http://p:pw@proxy:3128");
}

}  // namespace
}  // namespace mapkeeper
