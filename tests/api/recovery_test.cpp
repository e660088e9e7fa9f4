// The region list across restarts of the real binary: what it recovers from
// prepared database directories, and that a kill in the middle of saving
// never loses an acknowledged change.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

#include "common/json.h"
#include "support/aria2_daemon.h"
#include "support/http_fetch.h"
#include "support/service.h"

namespace mapkeeper::testing {
namespace {

using namespace std::chrono_literals;

// Each case starts a fresh service on the given files and compares the whole list, so a field too
// many or too few fails as well.
TEST(StartUpRecovery, FromPreparedDatabaseDirectories) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string regions;  // GET /v1/api/regions
    std::string log;      // a line the start logs, if any
  };
  const std::string europe =
      R"({"id":"europe","name":"欧洲","name_en":"Europe",)"
      R"("planet_url":"http://127.0.0.1:1/europe-latest.osm.pbf",)"
      R"("diff_url":"http://127.0.0.1:1/europe-updates/","approx_size":"32.0 GB",)"
      R"("description":"","description_en":"","status":"active"})";
  // An unknown id takes its name and URL from region.conf, the one name serving for both
  // languages. Without an id, the planet file's URL is enough. An empty array counts as a saved
  // state and wins over region.conf, while a truncated one is logged and region.conf is used
  // instead.
  const Case cases[] = {
      {"nothing", {}, R"({"active":null})", ""},
      {"a continent's region.conf",
       {{"db/region.conf", "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"file:///dl/e.osm.pbf\"\n"}},
       "{\"active\":[" + europe + "]}",
       ""},
      {"a country's, CRLF and single quotes",
       {{"db/region.conf",
         "# x\r\nREGION_ID='germany-latest'\r\n  REGION_NAME = '德国'\r\n"
         "OVERPASS_PLANET_URL='file:///dl/germany-latest.osm.pbf'\r\n"}},
       R"({"active":[{"id":"germany-latest","name":"德国","name_en":"德国",)"
       R"("planet_url":"file:///dl/germany-latest.osm.pbf","diff_url":"","approx_size":"",)"
       R"("description":"","description_en":"","status":"active"}]})",
       ""},
      {"a hand-written planet one",
       {{"db/region.conf", "OVERPASS_PLANET_URL=http://127.0.0.2:1/pbf/planet-latest.osm.pbf\n"}},
       R"({"active":[{"id":"planet","name":"全球","name_en":"Planet",)"
       R"("planet_url":"http://127.0.0.2:1/pbf/planet-latest.osm.pbf","diff_url":"",)"
       R"("approx_size":"70 GB","description":"","description_en":"","is_planet":true,)"
       R"("status":"active"}]})",
       ""},
      {"an empty array",
       {{"db/region.json", "[]"}, {"db/region.conf", "REGION_ID=\"europe\"\n"}},
       R"({"active":[]})",
       ""},
      {"a truncated state file",
       {{"db/region.json", "[\n  {\n    \"id\": \"a\",\n"},
        {"db/region.conf", "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"file:///e\"\n"}},
       "{\"active\":[" + europe + "]}",
       "Failed to parse region state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service({.env = {{"PLANET_SERVER_URL", "http://127.0.0.2:1"}}, .files = c.files});
    EXPECT_EQ(Fetch(service.port(), "GET", "/v1/api/regions").body, c.regions + "\n");
    EXPECT_NE(service.Log().find(c.log), std::string::npos) << service.Log();
    // A list recovered from region.conf is not saved by the start alone; region.json must still be
    // missing after the list has been served.
    if (!c.files.count("db/region.json")) {
      EXPECT_FALSE(std::filesystem::exists(service.dir().Join("db/region.json")));
    }
  }
}

TEST(StartUpRecovery, MissingRegionConfIsWrittenBeforeServing) {
  Service service({.files = {{"db/region.json",
                              R"([{"id":"x","name":"X","planet_url":"http://h/x.osm.pbf",)"
                              R"("status":"downloaded","download_path":"/dl/x.osm.pbf"}])"}}});
  // Listening means loading is over.
  const std::string conf = ReadWholeFile(service.dir().Join("db/region.conf"));
  // The URL is made from the download_path, /dl/x.osm.pbf, and not from the region's planet_url,
  // which is an http one.
  EXPECT_NE(conf.find("OVERPASS_PLANET_URL=\"file:///dl/x.osm.pbf\"\n"), std::string::npos) << conf;
  // The script is written along with region.conf; only its size is pinned, so an edit that changes
  // its length must change this number.
  EXPECT_EQ(ReadWholeFile(service.dir().Join("db/preprocess.sh")).size(), 344u);
  EXPECT_NE(service.Log().find("region.conf missing for downloaded region x, creating it"),
            std::string::npos);
  // The region's status is kept.
  EXPECT_NE(Fetch(service.port(), "GET", "/v1/api/regions").body.find("\"status\":\"downloaded\""),
            std::string::npos);
}

TEST(StartUpRecovery, KeepsTheStateFileInTheStateDirectory) {
  // The Overpass container shares the database directory and must not read
  // region.json: with STATE_PATH the file is read and written there only.
  const std::string region =
      R"({"id":"x","name":"X","planet_url":"http://h/x.osm.pbf",)"
      R"("status":"downloaded","download_path":"/dl/x.osm.pbf"})";
  // A region with another id in the old place, so that reading the wrong file would show in the
  // list.
  const std::string planted = R"([{"id":"planted","planet_url":"http://h/p.osm.pbf"}])";
  TempDir state;
  state.Write("region.json", "[" + region + "]");
  Service service({.env = {{"STATE_PATH", state.path()}}, .files = {{"db/region.json", planted}}});
  EXPECT_NE(Fetch(service.port(), "GET", "/v1/api/regions").body.find(R"({"active":[{"id":"x",)"),
            std::string::npos);
  // region.conf stays where the Overpass container reads it.
  EXPECT_TRUE(std::filesystem::exists(service.dir().Join("db/region.conf")));

  // Removing the region forces a save, which must go to the state directory alone: the file there
  // becomes [], and the planted one keeps its every byte.
  EXPECT_EQ(Fetch(service.port(), "DELETE", "/v1/api/regions", R"({"region_id":"x"})").status, 200);
  EXPECT_EQ(ReadWholeFile(state.Join("region.json")), "[]");
  EXPECT_EQ(ReadWholeFile(service.dir().Join("db/region.json")), planted);
}

std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> ids;
  // With nothing saved "active" is null and not an array; that gives an empty list, equal to the
  // one for a missing state file. The order is kept, so comparing two results compares the order
  // too.
  if (list.is_array()) {
    for (const Json& r : list) ids.push_back(r.value("id", ""));
  }
  return ids;
}

TEST(StatePersistence, AKillWhileSavingLosesNoAcknowledgedChange) {
  Aria2Daemon aria2;
  Service service(
      {.env = {{"ARIA2_RPC_URL", aria2.url()}, {"ARIA2_RPC_SECRET", Aria2Daemon::kSecret}}});
  const std::string state_file = service.dir().Join("db/region.json");
  // Polled after the first start and after every restart, so that the changes begin only once the
  // service answers this request with 200.
  auto connected = [&] { return Fetch(service.port(), "GET", "/v1/api/downloads").status == 200; };
  ASSERT_TRUE(WaitUntil(connected, 20s));

  // The fixed seed repeats the delays from run to run; where in a save the kill lands still
  // depends on the scheduling.
  std::mt19937 random(20261215);
  std::vector<std::string> acknowledged;  // the list after the last answered change
  // Runs on across the rounds, so no id is used twice and a removed region cannot be taken for a
  // new one.
  int next_id = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Changes the list until the service dies: adds a region, or removes the
    // oldest once there are three.
    std::vector<std::string> in_flight = acknowledged;
    // The thread writes "in_flight", "acknowledged" and "next_id" without a lock. That works
    // because the main thread touches them only before it starts and after join.
    std::thread client([&] {
      for (;;) {
        // Starts from the acknowledged list, so the two differ by one change at most. With r0, r1,
        // r2 the next request removes r0, and the one after it adds r3.
        in_flight = acknowledged;
        std::string method, body;
        if (in_flight.size() >= 3) {
          method = "DELETE";
          // The body is built before the erase below, which removes the very id it names.
          body = R"({"region_id":")" + in_flight.front() + "\"}";
          in_flight.erase(in_flight.begin());
        } else {
          std::string id = "r" + std::to_string(next_id++);
          method = "POST";
          body = R"({"region_id":")" + id + R"(","planet_url":"http://127.0.0.1:1/)" + id + "\"}";
          in_flight.push_back(id);
        }
        try {
          FetchResult r = Fetch(service.port(), method, "/v1/api/regions", body);
          if (r.status != 200) return;
          // Moves on only after a 200. If the kill comes first, "acknowledged" stays one change
          // behind "in_flight", and both are kept for the check.
          acknowledged = in_flight;
        } catch (const std::exception&) {
          return;  // the service died with this change in flight
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));  // a random moment
    // SIGKILL cannot be caught, so the service has no chance to finish a save or to tidy up.
    service.process().Signal(SIGKILL);
    client.join();

    std::vector<std::string> on_disk;
    // A kill before the first save leaves no file, which counts as an empty list.
    if (std::filesystem::exists(state_file)) {
      Result<Json> saved = ParseJson(ReadWholeFile(state_file));
      // A file that does not parse was caught half written, so a save has to replace the old
      // content as a whole.
      ASSERT_TRUE(saved.ok()) << saved.error().message();
      on_disk = Ids(*saved);
    }
    // The change in flight may be saved or not, as no answer came; anything else is a loss. With
    // r1, r2 acknowledged and r3 being added, the file must hold r1, r2 or r1, r2, r3.
    EXPECT_TRUE(on_disk == acknowledged || on_disk == in_flight);

    service.Restart();
    ASSERT_TRUE(WaitUntil(connected, 20s));
    std::vector<std::string> recovered =
        Ids(ParseJson(Fetch(service.port(), "GET", "/v1/api/regions").body)->at("active"));
    EXPECT_EQ(recovered, on_disk);
    // The next round builds on what survived. The unanswered change may be in it, and a client
    // going by the old list would then expect the wrong contents.
    acknowledged = recovered;
  }
}

}  // namespace
}  // namespace mapkeeper::testing
