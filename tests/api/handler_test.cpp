// The API's replies and error texts for what aria2 and the region list
// answer, served in process through the router with stand-ins for both.
// The *_endpoints_test files drive the real binary with real peers.

#include "api/handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "catalogue/catalogue.h"
#include "common/clock.h"
#include "overpass/overpass_monitor.h"
#include "region/regions.h"
#include "support/fake_http_client.h"
#include "support/fake_peers.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::Download;
using testing::FakeDownloader;
using testing::FakeHttpClient;
using testing::TempDir;

// A region list that answers as the test sets and records what it was asked.
class FakeRegions final : public Regions {
 public:
  // Left out of "asked", so that the record holds only the calls that change something.
  RegionList GetActiveRegions() override { return list; }
  Result<RegionState> AddRegion(const std::string& regionID, const std::string& planetURL,
                                const std::string& diffURL, const std::string& name,
                                const std::string& nameEn, const std::string& approxSize,
                                const std::string& proxy) override {
    asked.push_back("add " + regionID + "|" + planetURL + "|" + diffURL + "|" + name + "|" +
                    nameEn + "|" + approxSize + "|" + proxy);
    return Answer();
  }
  // Takes no region ID, so a "region_id" sent along with "is_planet" cannot reach the record.
  Result<RegionState> AddPlanetRegion(const std::string& proxy) override {
    asked.push_back("add planet|" + proxy);
    return Answer();
  }
  // Only kDelete adds " with file". A plain "remove a" therefore proves that a request which says
  // nothing about the file does not delete it.
  Status RemoveRegion(const std::string& regionID, FileRemoval files) override {
    asked.push_back("remove " + regionID + (files == FileRemoval::kDelete ? " with file" : ""));
    return error ? Status(*error) : Status();
  }
  // The GID is fixed, so a test that finds it in the reply knows that it came from here and not
  // from aria2_.
  Result<std::string> AddDownload(const std::string& url, const std::string& proxy) override {
    asked.push_back("add download " + url + "|" + proxy);
    if (error) return *error;
    return std::string("4e4f43e509b543ab");
  }
  Status RemoveDownloadAndFiles(const std::string& gid) override {
    asked.push_back("remove download " + gid + " with files");
    return error ? Status(*error) : Status();
  }
  Status ActivateRegion(const std::string& regionID) override {
    asked.push_back("activate " + regionID);
    return error ? Status(*error) : Status();
  }
  Status ReimportRegion(const std::string& regionID) override {
    asked.push_back("reimport " + regionID);
    return error ? Status(*error) : Status();
  }

  // Has no value until a test calls emplace(). The API shows the two states differently: null
  // without a value, [] for an empty list.
  RegionList list;
  std::optional<Error> error;  // every change fails with it
  RegionState added;           // what an add returns
  // Calls are recorded before "error" is looked at, so failed ones appear too. Nothing here
  // empties it: a test that loops over cases clears it for each.
  std::vector<std::string> asked;

 private:
  // The error wins over "added", so a test can set "added" once and switch single cases to failure
  // through "error" alone.
  Result<RegionState> Answer() {
    if (error) return *error;
    return added;
  }
};

// Serves requests through a real Handler and Router in the test's own thread. GoogleTest builds a
// new fixture for each TEST_F, but the cases looped over inside one test share it, so those loops
// must put the fakes back themselves.
class HandlerTest : public ::testing::Test {
 protected:
  // Both base URLs are mere placeholders on the loopback address: the monitor and the catalogue
  // are given http_ to send their requests through, so neither needs a server.
  HandlerTest()
      : overpass_("http://127.0.0.1:1", dir_.Join("db"), dir_.Join("downloads"), &http_,
                  DefaultFileSystem()),
        catalogue_("http://127.0.0.1:1/", &http_, SystemClock()),
        handler_(&aria2_, &overpass_, &regions_, &catalogue_) {
    handler_.Register(router_);
  }

  // The reply to one request, as "<status> <body>".
  std::string Serve(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    // The method goes in as a string and the target through ParseTarget(), which splits it into
    // path and query, so that routing sees a request in its usual shape.
    Request r;
    r.message.method_string(method);
    r.message.body() = body;
    // EXPECT, not ASSERT: an ASSERT macro returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(ParseTarget(target, &r.path, &r.raw_query)) << target;
    // The callback writes to this local variable by reference, so the handler must answer before
    // router_.Serve() returns. If it has not, the result is "no reply", which matches no expected
    // text.
    std::optional<Response> res;
    router_.Serve(r, [&](Response answer) { res = std::move(answer); });
    if (!res) return "no reply";
    std::string text = std::to_string(res->result_int()) + " " + res->body();
    // Drops one line feed at the end, so that the expected replies can be written without it.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The order of the members matters: C++ builds them as declared here, whatever the initializer
  // list says, and destroys them in reverse. overpass_ needs dir_ and http_, and handler_ takes
  // the addresses of four members above it.
  TempDir dir_;
  FakeHttpClient http_;  // the Overpass server and the extract server: 404 to all
  FakeDownloader aria2_;
  FakeRegions regions_;
  OverpassMonitor overpass_;
  CountryCatalogue catalogue_;
  Handler handler_;
  Router router_;
};

// The GID travels from the path to aria2 and back into the reply. Success is told in the past
// tense of the action; a failure passes on aria2's own text with status 500, for an unknown GID as
// well as for a silent aria2.
TEST_F(HandlerTest, DownloadActionsReplyWithWhatAria2Answered) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::optional<Error> aria2_error;
    std::string reply;
    std::string acted;  // what aria2 was asked to do to a download, if anything
  };
  const Error unknown = Error::New("RPC error 1: GID 2089b05ecca3d829 is not found");
  const Error away = Error::New("aria2 is not responding (nothing received for 4s)");
  const Case cases[] = {
      {"POST",
       "/v1/api/downloads/2089b05ecca3d829/pause",
       "",
       {},
       R"(200 {"gid":"2089b05ecca3d829","status":"paused"})",
       "pause 2089b05ecca3d829"},
      {"POST",
       "/v1/api/downloads/2089b05ecca3d829/resume",
       "",
       {},
       R"(200 {"gid":"2089b05ecca3d829","status":"resumed"})",
       "resume 2089b05ecca3d829"},
      {"DELETE",
       "/v1/api/downloads/2089b05ecca3d829",
       "",
       {},
       R"(200 {"gid":"2089b05ecca3d829","status":"removed"})",
       "remove 2089b05ecca3d829"},
      {"POST", "/v1/api/downloads/2089b05ecca3d829/pause", "", unknown,
       R"(500 {"error":"RPC error 1: GID 2089b05ecca3d829 is not found"})",
       "pause 2089b05ecca3d829"},
      {"DELETE", "/v1/api/downloads/2089b05ecca3d829", "", away,
       R"j(500 {"error":"aria2 is not responding (nothing received for 4s)"})j",
       "remove 2089b05ecca3d829"},
  };
  // The fake is reset before the case sets its error: the record must hold this case's action
  // alone, and a reset made later could undo the setting.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    aria2_.Reset();
    aria2_.action_error = c.aria2_error;
    EXPECT_EQ(Serve(c.method, c.target, c.body), c.reply);
    // The whole record is compared, so an action sent twice, or a second one beside it, fails the
    // test as well. Failed actions are expected in it too.
    EXPECT_EQ(aria2_.acted,
              c.acted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.acted});
  }
}

// The region list knows which files must stay: a download is added
// through it, and its refusal is the request's fault.
TEST_F(HandlerTest, DownloadsAreAddedThroughTheRegionList) {
  struct Case {
    std::optional<Error> error;
    std::string reply;
  };
  // The kind of error decides the status, not its text: one made by Refused() becomes 400, a plain
  // one 500.
  const Case cases[] = {
      {std::nullopt, R"(200 {"gid":"4e4f43e509b543ab","status":"added"})"},
      {Refused("file /dl/a.bin already exists"),
       R"(400 {"error":"file /dl/a.bin already exists"})"},
      {Error::New("not connected to aria2"), R"(500 {"error":"not connected to aria2"})"},
  };
  for (const Case& c : cases) {
    regions_.asked.clear();
    regions_.error = c.error;
    EXPECT_EQ(Serve("POST", "/v1/api/downloads",
                    R"({"url":"http://127.0.0.1:1/a.bin","proxy":"http://p:1"})"),
              c.reply);
    EXPECT_EQ(regions_.asked,
              std::vector<std::string>{"add download http://127.0.0.1:1/a.bin|http://p:1"});
  }
  // aria2_ is not reset between the cases, so this covers all three: no download went to aria2
  // past the region list.
  EXPECT_TRUE(aria2_.added.empty());
}

// While aria2 is not connected, the count of active downloads is 0 without a call being made. When
// the call fails, the count is 0 as well and the status still comes with 200, so a slow aria2 does
// not make the whole status fail.
TEST_F(HandlerTest, StatusAsksAria2OnlyWhileItCanAnswer) {
  struct Case {
    bool connected;
    FakeDownloader::List active;
    std::string downloader;
    int asked;
  };
  const Case cases[] = {
      {false, std::vector<DownloadInfo>{}, R"({"connected":false,"active_downloads":0})", 0},
      {true, std::vector{Download("a", "active"), Download("b", "active")},
       R"({"connected":true,"active_downloads":2})", 1},
      {true, Error::New("aria2 RPC call timed out after 30s"),
       R"({"connected":true,"active_downloads":0})", 1},
  };
  for (const Case& c : cases) {
    aria2_.Reset();
    aria2_.connected = c.connected;
    aria2_.active = c.active;
    const std::string reply = Serve("GET", "/v1/api/status");
    // Must stop here on another status: the next line cuts off the four characters "200 " and
    // parses the rest as JSON.
    ASSERT_TRUE(reply.starts_with("200 ")) << reply;
    Json status = *ParseJson(reply.substr(4));
    // Only this member is compared, so the other parts of the status can change without touching
    // this test.
    EXPECT_EQ(EncodeJson(status["downloader"]), c.downloader);
    EXPECT_EQ(aria2_.calls["active"], c.asked);
  }
}

// Here a plain error means 400, unlike for downloads, where it means 500. Only an error made by
// NotWritten() gives 500 for a region. Even "aria2 is not responding" is a 400 when it comes from
// adding a region.
TEST_F(HandlerTest, RegionChangesReplyWithTheListsAnswer) {
  // One state serves all the cases. Its name is "A" while the request's name defaults to "a", so
  // the reply shows that the API returns the list's state and does not echo the request.
  regions_.added = RegionState::FromJson(*ParseJson(R"({"id":"a","name":"A","status":"downloading",
      "download_gid":"gid1","download_name":"http://127.0.0.1:1/a.osm.pbf",
      "proxy":"http://user:pw@p:1"})"))
                       .value();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::optional<Error> error;
    std::string reply;
    std::string asked;
  };
  const Error refused = Error::New("region a is not in downloaded state (current: downloading)");
  // A POST to "/v1/api/regions/a" without an action activates the region, just as ".../activate"
  // does. With "is_planet" set, the "region_id" of "x" is ignored and the planet is added.
  const Case cases[] = {
      // The names default to the ID; the proxy's password never comes back.
      {"POST",
       "/v1/api/regions",
       R"({"region_id":"a","planet_url":"http://127.0.0.1:1/a.osm.pbf","proxy":"http://user:pw@p:1"})",
       {},
       R"(200 {"id":"a","name":"A","name_en":"","planet_url":"","diff_url":"","approx_size":"",)"
       R"("description":"","description_en":"","status":"downloading","download_gid":"gid1",)"
       R"("download_name":"http://127.0.0.1:1/a.osm.pbf","proxy":"http://user:***@p:1"})",
       "add a|http://127.0.0.1:1/a.osm.pbf||a|a||http://user:pw@p:1"},
      {"POST", "/v1/api/regions", R"({"is_planet":true,"region_id":"x","proxy":"http://p:1"})",
       Error::New("region planet is already added"),
       R"(400 {"error":"region planet is already added"})", "add planet|http://p:1"},
      {"POST", "/v1/api/regions", R"({"region_id":"a","planet_url":"http://127.0.0.1:1/a"})",
       Error::New("failed to start download: aria2 is not responding (nothing received for 4s)"),
       R"j(400 {"error":"failed to start download: aria2 is not responding (nothing received for 4s)"})j",
       "add a|http://127.0.0.1:1/a||a|a||"},
      {"DELETE",
       "/v1/api/regions",
       R"({"region_id":"a"})",
       {},
       R"(200 {"status":"removed"})",
       "remove a"},
      {"DELETE", "/v1/api/regions", R"({"region_id":"b"})", Error::New("region b not found"),
       R"(400 {"error":"region b not found"})", "remove b"},
      {"POST",
       "/v1/api/regions/a/activate",
       "",
       {},
       R"(200 {"region_id":"a","status":"activated"})",
       "activate a"},
      {"POST", "/v1/api/regions/a", "", refused,
       R"j(400 {"error":"region a is not in downloaded state (current: downloading)"})j",
       "activate a"},
      // The service's own failure, not the request's.
      {"POST", "/v1/api/regions/a/activate", "",
       NotWritten("failed to write region.conf: ", Error::New("write /db/region.conf: disk full")),
       R"(500 {"error":"failed to write region.conf: write /db/region.conf: disk full"})",
       "activate a"},
      {"POST",
       "/v1/api/regions/a/reimport",
       "",
       {},
       R"(200 {"region_id":"a","status":"downloading"})",
       "reimport a"},
      {"POST", "/v1/api/regions/a/reimport", "", Error::New("region a is already being downloaded"),
       R"(400 {"error":"region a is already being downloaded"})", "reimport a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    regions_.asked.clear();
    regions_.error = c.error;
    EXPECT_EQ(Serve(c.method, c.target, c.body), c.reply);
    // One entry exactly: each request leads to a single call on the region list, also when that
    // call fails.
    EXPECT_EQ(regions_.asked, std::vector<std::string>{c.asked});
  }
}

// Takes the list through its three states, none, empty and filled, and then reads the filled one
// through the config.
TEST_F(HandlerTest, ListsShowTheRegionsAsTheyStand) {
  EXPECT_EQ(Serve("GET", "/v1/api/regions"), R"(200 {"active":null})");
  regions_.list.emplace();
  EXPECT_EQ(Serve("GET", "/v1/api/regions"), R"(200 {"active":[]})");
  for (const char* entry :
       {R"({"id":"a","name":"甲","status":"error","download_name":"download lost"})",
        R"({"id":"b","name":"B","status":"pending"})"}) {
    regions_.list->push_back(RegionState::FromJson(*ParseJson(entry)).value());
  }
  // The config gives the regions twice, in the list's order: "regions" holds the names alone,
  // "active_regions" the full states. A region in error is listed too, and its "download_name"
  // carries the reason.
  Json config = *ParseJson(Serve("GET", "/v1/api/config").substr(4));
  EXPECT_EQ(EncodeJson(config["regions"]), R"(["甲","B"])");
  EXPECT_EQ(EncodeJson(config["active_regions"][0]["download_name"]), R"("download lost")");
  EXPECT_EQ(EncodeJson(config["active_regions"][1]["status"]), R"("pending")");
}

}  // namespace
}  // namespace mapkeeper
