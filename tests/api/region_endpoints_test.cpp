// The region, status and configuration endpoints of the real binary: their
// request errors, and a region's whole road against a real aria2c, a local
// extract server and a real supervisord.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "common/file_system.h"
#include "common/json.h"
#include "overpass/region_conf.h"
#include "region/md5_check.h"
#include "support/aria2_daemon.h"
#include "support/fake_http_server.h"
#include "support/http_fetch.h"
#include "support/service.h"
#include "support/small_disk.h"
#include "support/supervisord_daemon.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {
namespace {

using namespace std::chrono_literals;

const char kPlain[] = "text/plain; charset=utf-8";
const char kJson[] = "application/json";

// A body that does not parse gives a null Json instead of a test failure, so a polling caller can
// test is_object() and simply ask again.
Json Body(const FetchResult& r) {
  Result<Json> j = ParseJson(r.body);
  return j.ok() ? *j : Json();
}

// Goes through EncodeJson rather than joining strings, so quotes inside a message are escaped as
// JSON needs: the message about "/" in a region_id comes out with \" around the slash. The newline
// is part of the expected reply, since bodies are compared whole.
std::string Error(const std::string& message) {
  return EncodeJson(Json::object({{"error", message}})) + "\n";
}

// Hashes through a temporary file because md5OfFile takes a path, not bytes. value() presumes that
// the file just written can be read back.
std::string Md5Of(const std::string& content) {
  TempDir dir;
  return md5OfFile(dir.Write("f", content)).value();
}

// The cases run in order against one service, and none of them may leave a region behind. The
// closing GET of the table depends on that: it expects "active" to be null, the answer while no
// region was ever added.
TEST(RegionEndpoints, RequestErrors) {
  Service service;  // its aria2 is unreachable
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    // Compared as the whole body. It is empty for HEAD, which has no body in its response,
    // although the status and Content-Type are still checked.
    std::string reply;
  };
  const Case cases[] = {
      {"PUT", "/v1/api/regions", "", 405, "Method not allowed\n"},
      {"HEAD", "/v1/api/regions", "", 405, ""},
      {"GET", "/v1/api/regions/a/activate", "", 405, "Method not allowed\n"},
      {"DELETE", "/v1/api/regions/", "", 405, "Method not allowed\n"},
      {"POST", "/v1/api/status", "", 405, "Method not allowed\n"},
      {"POST", "/v1/api/config", "", 405, "Method not allowed\n"},
      {"POST", "/v1/api/regions", "", 400, Error("Invalid request body")},
      {"POST", "/v1/api/regions", R"({"is_planet":"true"})", 400, Error("Invalid request body")},
      {"POST", "/v1/api/regions", R"({"region_id":"a"})", 400, Error("planet_url is required")},
      {"POST", "/v1/api/regions", R"({"is_planet":false,"region_id":"a"})", 400,
       Error("planet_url is required")},
      {"POST", "/v1/api/regions", R"({"planet_url":"http://127.0.0.1:1/a.osm.pbf"})", 400,
       Error("region_id is required")},
      // What goes on to aria2 and region.conf.
      {"POST", "/v1/api/regions", R"({"region_id":"a\nb","planet_url":"x"})", 400,
       Error("region_id must not contain control characters")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","name":"x\ry","planet_url":"x"})", 400,
       Error("name must not contain control characters")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","name_en":"x\u0085y","planet_url":"x"})", 400,
       Error("name_en must not contain control characters")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","planet_url":"x","diff_url":"\n"})", 400,
       Error("diff_url must not contain control characters")},
      {"POST", "/v1/api/regions",
       R"({"region_id":"a","planet_url":"http://h/x","diff_url":"file:///etc/"})", 400,
       Error("diff_url must be an http or https URL")},
      {"POST", "/v1/api/regions",
       R"({"region_id":"a","planet_url":"http://h/x","diff_url":"gopher://127.0.0.1:70/"})", 400,
       Error("diff_url must be an http or https URL")},
      {"POST", "/v1/api/regions",
       R"({"region_id":"a","planet_url":"x","approx_size":")" + std::string(4097, '9') + "\"}", 400,
       Error("approx_size is too long (at most 4096 bytes)")},
      {"POST", "/v1/api/regions", R"({"region_id":"a/b","planet_url":"x"})", 400,
       Error("region_id must not contain \"/\" or be \".\" or \"..\"")},
      {"POST", "/v1/api/regions", R"({"region_id":"..","planet_url":"x"})", 400,
       Error("region_id must not contain \"/\" or be \".\" or \"..\"")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","planet_url":"file:///etc/passwd"})", 400,
       Error("planet_url must be an http, https or ftp URL")},
      {"POST", "/v1/api/regions",
       R"({"region_id":"a","planet_url":"http://h/x","proxy":"http://p:1\n dir=/tmp"})", 400,
       Error("proxy must not contain control characters")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","planet_url":"http://h/x","proxy":"p:1"})",
       400, Error("proxy must be an http or https URL")},
      {"POST", "/v1/api/regions", R"({"is_planet":true,"proxy":"socks5://p:1"})", 400,
       Error("proxy must be an http or https URL")},
      {"POST", "/v1/api/regions", R"({"region_id":"a","planet_url":"http://127.0.0.1:1/a"})", 400,
       Error("failed to start download: not connected to aria2")},
      {"POST", "/v1/api/regions", R"({"is_planet":true,"region_id":"ignored"})", 400,
       Error("failed to start download: not connected to aria2")},
      {"DELETE", "/v1/api/regions", "", 400, Error("Invalid request body")},
      {"DELETE", "/v1/api/regions", R"({"region_id":""})", 400, Error("region_id is required")},
      {"DELETE", "/v1/api/regions", R"({"region_id":"a"})", 400, Error("region a not found")},
      {"DELETE", "/v1/api/regions", R"({"region_id":"a","delete_file":true})", 400,
       Error("region a not found")},
      {"DELETE", "/v1/api/regions", R"({"region_id":"a","delete_file":"true"})", 400,
       Error("Invalid request body")},
      {"POST", "/v1/api/regions/", "", 400, Error("Region ID is required")},
      {"POST", "/v1/api/regions/a/activate", "", 400, Error("region a not found")},
      {"POST", "/v1/api/regions/a", "", 400, Error("region a not found")},
      {"POST", "/v1/api/regions/a/anything", "", 404, "404 page not found\n"},
      {"POST", "/v1/api/regions/a/", "", 404, "404 page not found\n"},
      {"POST", "/v1/api/regions/a/activate/", "", 404, "404 page not found\n"},
      {"POST", "/v1/api/regions/a/activate/x", "", 404, "404 page not found\n"},
      {"GET", "/v1/api/regions/a/anything", "", 405, "Method not allowed\n"},
      {"GET", "/v1/api/regions", "", 200, "{\"active\":null}\n"},
  };
  for (const Case& c : cases) {
    FetchResult r = Fetch(service.port(), c.method, c.target, c.body);
    // The loop goes on after a failed expectation, so every message needs the request that names
    // its row.
    std::string what = std::string(c.method) + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what;
    // Refusals of the path or the method (404 and 405) are plain text; the other statuses in the
    // table, 200 among them, carry JSON.
    EXPECT_EQ(r.Header("Content-Type"), c.status == 405 || c.status == 404 ? kPlain : kJson)
        << what;
    EXPECT_EQ(r.body, c.reply) << what;
  }
  // Checked after all rows: even the two requests that passed validation and failed at aria2 must
  // not have been saved as regions.
  EXPECT_FALSE(std::filesystem::exists(service.dir().Join("db/region.json")));
}

TEST(StatusEndpoints, ReportWithoutAnyPeer) {
  Service service;
  // The reply quotes both directories, so the expected text has to be built from this run's
  // temporary paths.
  const std::string db = service.dir().Join("db"), dl = service.dir().Join("downloads");
  FetchResult status = Fetch(service.port(), "GET", "/v1/api/status");
  EXPECT_EQ(status.status, 200);
  // The free space of each directory's disk, as sizes are written.
  const std::regex free_space(R"re("(db|downloads)_free":"\d+\.\d\d [KMGT]B")re");
  // Free space differs between machines, so "db_free":"12.34 GB" is turned into "db_free":"F"
  // before the comparison. The "db_size":"0 B" fields stay as they are, because the pattern wants
  // a key ending in _free and two decimals. Comparing the text instead of parsed JSON also fixes
  // the order of the keys.
  EXPECT_EQ(std::regex_replace(status.body, free_space, "\"$1_free\":\"F\""),
            R"({"overpass":{"healthy":false,"db_size":"0 B","status":"waiting_for_data"},)"
            R"("downloader":{"connected":false,"active_downloads":0},)"
            R"("disk":{"db_path":")" +
                db + R"(","db_size":"0 B","db_free":"F","downloads_path":")" + dl +
                R"(","downloads_size":"0 B","downloads_free":"F"},"regions":null})"
                "\n");
  Json config = Body(Fetch(service.port(), "GET", "/v1/api/config"));
  // The encoded text is compared because it tells null from []: without regions active_regions is
  // null while regions is an empty array.
  EXPECT_EQ(EncodeJson(config["active_regions"]), "null");
  EXPECT_EQ(EncodeJson(config["regions"]), "[]");
  // Fatal on a mismatch, so that the index below is only used on a list that has entries.
  ASSERT_EQ(config["continents"].size(), 8u);
  EXPECT_EQ(config["continents"][0]["index_url"], "http://127.0.0.1:1/africa/");
}

//----------------------------------------------------------------------------
// A region's road with real peers

// Serves extracts and their MD5 files; a path not put answers 404.
class ExtractServer {
 public:
  // A second Put for the same path replaces the first reply. The lock is needed because Answer
  // reads the map while the test thread may still be adding paths.
  void Put(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  // An extract "content" at "path" with its correct MD5 file beside it.
  void PutVerified(const std::string& path, const std::string& content) {
    Put(path, FakeReply{.body = content});
    // The md5sum layout: digest, two spaces, file name, newline. For
    // "/europe/andorra-latest.osm.pbf" the name is "andorra-latest.osm.pbf", served from the same
    // path with ".md5" added.
    Put(path + ".md5", FakeReply{.body = Md5Of(content) + "  " + BaseName(path) + "\n"});
  }
  // "path" starts with a slash, as the targets looked up in Answer do. An empty path gives the
  // bare server address, which is what the planet test passes as PLANET_SERVER_URL.
  std::string url(const std::string& path) const { return server_.url() + path; }
  // Compares the complete request target. Tests use it in both directions: to show that a file was
  // fetched, and that a refused URL was never contacted.
  bool Asked(const std::string& path) const {
    for (const FakeRequest& r : server_.requests()) {
      if (r.target == path) return true;
    }
    return false;
  }

 private:
  // The reply and the hook are copied under the lock, and the hook runs after the lock is
  // released. A hook may block until the test lets it go; were mu_ still held, the test's own Put
  // and Before would block with it.
  FakeReply Answer(const FakeRequest& r) {
    std::function<void()> before;
    FakeReply reply{.status = 404};
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = replies_.find(r.target);
      if (it != replies_.end()) reply = it->second;
      // operator[] adds an empty function for a path without a hook, which is why the test for
      // "before" below is enough. As it may insert, this line needs the lock as much as Put does.
      before = before_[r.target];
    }
    if (before) before();
    return reply;
  }

 public:
  // Runs "hook" on the server's thread before answering "path".
  void Before(const std::string& path, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook stays in place and runs for each later request of the path, not just for the first
    // one.
    before_[path] = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  std::map<std::string, std::function<void()>> before_;
  // Declared last on purpose: the server's handler uses the mutex and both maps, so they must be
  // built before it and destroyed after it.
  FakeHttpServer server_{[this](const FakeRequest& r) { return Answer(r); }};
};

// Each test gets its own aria2, extract server and service, with an empty region list. The tests
// drive the service over HTTP alone, and compare what it reports with the files on disk and its
// log.
class RegionLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The download list answers 200 only when the service can reach aria2; a region added earlier
    // would be refused with "not connected to aria2". A fatal failure in SetUp keeps the test body
    // from running.
    ASSERT_TRUE(WaitUntil([&] { return Request("GET", "/v1/api/downloads").status == 200; }, 20s));
  }

  FetchResult Request(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    return Fetch(service_.port(), method, target, body);
  }

  // Adds region "id" for the extract at "path"; returns the GID.
  std::string Add(const std::string& id, const std::string& path) {
    FetchResult r =
        Request("POST", "/v1/api/regions",
                EncodeJson(Json::object({{"region_id", id}, {"planet_url", extracts_.url(path)}})));
    // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void. After a
    // refusal the test goes on, with an empty GID when the reply holds none.
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("download_gid", "");
  }

  // Region "id" as the region list shows it; null when it is not there.
  Json Region(const std::string& id) {
    const Json list = Body(Request("GET", "/v1/api/regions"));
    // "active" is null until a first region is added and an empty array after the last one is
    // removed, so its type is checked before the loop.
    if (!list.contains("active") || !list["active"].is_array()) return nullptr;
    for (const Json& r : list["active"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  // Reads the list until region "id" has "status"; the region as last seen.
  Json WaitForStatus(const std::string& id, const std::string& status) {
    // Polling here is more than watching: reading the region list is what makes the service look
    // at a finished download and start its verification. Kept outside the lambda, "r" holds the
    // last state seen, for the failure message and for the caller.
    Json r;
    EXPECT_TRUE(WaitUntil(
        [&] {
          r = Region(id);
          // Region gives null for a region that is not listed, so is_object() has to come before
          // the look at "status".
          return r.is_object() && r["status"] == status;
        },
        60s))
        << id << " stayed " << EncodeJson(r);
    return r;
  }

  // aria2's download "gid" as the download list shows it, or null.
  Json Download(const std::string& gid) {
    // Null does not prove that aria2 has forgotten the download: the stopped list shows no more
    // than the first hundred results, as RegionBeyondAria2sFirstHundredResults relies on.
    const Json lists = Body(Request("GET", "/v1/api/downloads"));
    if (!lists.is_object()) return nullptr;
    for (const char* key : {"active", "waiting", "stopped"}) {
      for (const Json& d : lists.at(key)) {
        if (d["gid"] == gid) return d;
      }
    }
    return nullptr;
  }

  // Polls the download list and not the region list, so a download can finish without its region
  // having been looked at. Aria2RestartedWithItsListLost needs exactly that. It returns false on a
  // time-out and leaves the failing to the caller.
  bool WaitForDownload(const std::string& gid, const std::string& status) {
    return WaitUntil(
        [&] {
          Json d = Download(gid);
          return d.is_object() && d["status"] == status;
        },
        60s);
  }

  std::string Downloaded(const std::string& name) const {
    return JoinPath(aria2_.downloads_dir(), name);
  }

  // The order of the members matters: service_ takes aria2_.url() and the downloads directory for
  // its environment, so aria2_ must be built first. Destruction runs the other way round, and the
  // service goes before its peers.
  Aria2Daemon aria2_;
  ExtractServer extracts_;
  // The service shares aria2's own downloads directory, because it works on the files itself: it
  // looks for them on disk, hashes them and deletes them.
  Service service_{{.env = {{"ARIA2_RPC_URL", aria2_.url()},
                            {"ARIA2_RPC_SECRET", Aria2Daemon::kSecret},
                            {"OVERPASS_DOWNLOADS_PATH", aria2_.downloads_dir()}}}};
};

// More than aria2 passes at its 1 KiB/s in the time of a test.
const std::string kLargeExtract(8 << 20, 'x');

TEST_F(RegionLifecycle, VerifiedExtractIsActivated) {
  extracts_.PutVerified("/europe/andorra-latest.osm.pbf", "andorra extract");
  const std::string url = extracts_.url("/europe/andorra-latest.osm.pbf");
  FetchResult added = Request(
      "POST", "/v1/api/regions",
      R"({"region_id":"andorra-latest","name":"安道尔","name_en":"Andorra","planet_url":")" + url +
          R"(","diff_url":"http://127.0.0.1:1/europe/andorra-updates/","approx_size":"1 MB"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string gid = Body(added).value("download_gid", "");
  // The GID is chosen by aria2, so only its form of 16 hexadecimal digits can be checked before it
  // goes into the expected body.
  EXPECT_TRUE(std::regex_match(gid, std::regex("[0-9a-f]{16}"))) << gid;
  // The descriptions were not sent; they are filled from name and name_en. download_name starts
  // out as the URL, the field that holds the reason once a region has failed.
  EXPECT_EQ(added.body,
            R"({"id":"andorra-latest","name":"安道尔","name_en":"Andorra","planet_url":")" + url +
                R"(","diff_url":"http://127.0.0.1:1/europe/andorra-updates/","approx_size":"1 MB",)"
                R"("description":"安道尔","description_en":"Andorra","status":"downloading",)"
                R"("download_gid":")" +
                gid + R"(","download_name":")" + url + "\"}\n");

  Json r = WaitForStatus("andorra-latest", "downloaded");
  EXPECT_EQ(r["download_path"], Downloaded("andorra-latest.osm.pbf"));
  EXPECT_EQ(r["download_name"], url);
  // The status alone would not show that a digest was compared: a region whose MD5 file answers
  // 403 or 404 becomes "downloaded" too.
  EXPECT_NE(service_.Log().find("MD5 verification passed for andorra-latest.osm.pbf"),
            std::string::npos);
  Json config = Body(Request("GET", "/v1/api/config"));
  // The configuration lists the region by its name. A region added without one appears under its
  // id, as "large" does in ReadsAnswerWhileAria2IsStuck.
  EXPECT_EQ(EncodeJson(config["regions"]), R"(["安道尔"])");
  EXPECT_EQ(config["active_regions"][0]["status"], "downloaded");
  Json status = Body(Request("GET", "/v1/api/status"));
  EXPECT_EQ(status["downloader"]["connected"], true);
  EXPECT_EQ(status["regions"][0]["id"], "andorra-latest");

  FetchResult activated = Request("POST", "/v1/api/regions/andorra-latest/activate");
  EXPECT_EQ(activated.body, R"({"region_id":"andorra-latest","status":"activated"})"
                            "\n");
  EXPECT_EQ(Region("andorra-latest")["status"], "active");
  // Read back as shell variables, so the values are checked and not the way they are quoted in the
  // file.
  std::map<std::string, std::string> conf =
      parseShellVars(ReadWholeFile(service_.dir().Join("db/region.conf")));
  EXPECT_EQ(conf["REGION_ID"], "andorra-latest");
  // The configuration points at the file on disk, not at the address it was downloaded from.
  EXPECT_EQ(conf["OVERPASS_PLANET_URL"], "file://" + Downloaded("andorra-latest.osm.pbf"));
  EXPECT_EQ(conf["OVERPASS_PLANET_PREPROCESS"], "/db/preprocess.sh");
  // supervisord is not there; that is only logged, as the restart in the
  // background fails.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return service_.Log().find(
                   "Dispatcher restart signal (may be normal if entrypoint is "
                   "still initializing): supervisord getProcessInfo(dispatcher): "
                   "XML-RPC HTTP error: ") != std::string::npos;
      },
      20s))
      << service_.Log();

  // Activation wants the state "downloaded", and the first call has already moved the region on to
  // "active".
  FetchResult again = Request("POST", "/v1/api/regions/andorra-latest/activate");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            Error("region andorra-latest is not in downloaded state (current: active)"));
  // Being active does not keep a region from being removed. Without delete_file the request is
  // about the entry in the list.
  EXPECT_EQ(Request("DELETE", "/v1/api/regions", R"({"region_id":"andorra-latest"})").body,
            "{\"status\":\"removed\"}\n");
  EXPECT_EQ(Request("GET", "/v1/api/regions").body, "{\"active\":[]}\n");
  // Removing the active region leaves the configuration written at its activation in place.
  EXPECT_TRUE(std::filesystem::exists(service_.dir().Join("db/region.conf")));
}

TEST_F(RegionLifecycle, RemovedWithItsFileWhereNothingElseNeedsIt) {
  extracts_.PutVerified("/europe/andorra-latest.osm.pbf", "andorra extract");
  const std::string gid = Add("andorra-latest", "/europe/andorra-latest.osm.pbf");
  WaitForStatus("andorra-latest", "downloaded");
  const std::string file = Downloaded("andorra-latest.osm.pbf");
  ASSERT_TRUE(std::filesystem::exists(file));

  // The finished download is the region's extract: it stays.
  FetchResult refused = Request("DELETE", "/v1/api/downloads/" + gid + "?delete_file=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error("file " + file + " is also the extract of region andorra-latest"));
  // The refusal covers the whole request: aria2's entry for the download stays along with the
  // file, instead of being dropped while the file is kept.
  EXPECT_TRUE(Download(gid).is_object());

  EXPECT_EQ(
      Request("DELETE", "/v1/api/regions", R"({"region_id":"andorra-latest","delete_file":true})")
          .body,
      "{\"status\":\"removed\"}\n");
  // Looked at without waiting, so the file must be gone by the time the removal is answered.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Request("GET", "/v1/api/regions").body, "{\"active\":[]}\n");

  // A download still being written loses its partial file and control
  // file once aria2 has let go of them.
  extracts_.PutVerified("/large.osm.pbf", kLargeExtract);
  // 8 MiB are 8192 KiB, which take 8192 seconds at 1 KiB/s: this download cannot finish before it
  // is removed.
  const std::string large = Add("large", "/large.osm.pbf");
  ASSERT_TRUE(WaitForDownload(large, "active"));
  // Without this wait aria2 might not have created the file yet, and the checks for its absence
  // below would pass with nothing deleted.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Downloaded("large.osm.pbf")); }, 20s));
  EXPECT_EQ(
      Request("DELETE", "/v1/api/regions", R"({"region_id":"large","delete_file":true})").status,
      200);
  // There is no wait here either: the answer to the removal has to come after aria2 has let go of
  // both files.
  EXPECT_FALSE(std::filesystem::exists(Downloaded("large.osm.pbf")));
  EXPECT_FALSE(std::filesystem::exists(Downloaded("large.osm.pbf.aria2")));
}

// Builds its own peers instead of using the fixture, because the space to keep free is set in the
// service's environment. The request itself succeeds; the lack of space shows once aria2 knows the
// length of the file.
TEST(DiskGuard, ADownloadThatCannotFitIsStoppedAndItsRegionFails) {
  Aria2Daemon aria2;
  ExtractServer extracts;
  extracts.PutVerified("/large.osm.pbf", kLargeExtract);
  // More to keep free than any disk holds: whatever aria2 learns the
  // length of cannot fit.
  Service service({.env = {{"ARIA2_RPC_URL", aria2.url()},
                           {"ARIA2_RPC_SECRET", Aria2Daemon::kSecret},
                           {"OVERPASS_DOWNLOADS_PATH", aria2.downloads_dir()},
                           {"DOWNLOADS_MIN_FREE_MB", "1000000000"}}});
  ASSERT_TRUE(WaitUntil(
      [&] { return Fetch(service.port(), "GET", "/v1/api/downloads").status == 200; }, 20s));
  FetchResult added = Fetch(
      service.port(), "POST", "/v1/api/regions",
      EncodeJson(
          Json::object({{"region_id", "large"}, {"planet_url", extracts.url("/large.osm.pbf")}})));
  ASSERT_EQ(added.status, 200) << added.body;
  Json region;
  ASSERT_TRUE(WaitUntil(
      [&] {
        region = Body(Fetch(service.port(), "GET", "/v1/api/regions"))["active"][0];
        return region["status"] == "error";
      },
      30s))
      << EncodeJson(region);
  // A failed region carries its reason in download_name, the field that held the URL until then.
  const std::string reason = region["download_name"];
  // The figure follows from the setting: 1000000000 MB divided by 1024 twice is 953.67 TB. The 8
  // MB of the extract itself do not show at two decimals.
  EXPECT_TRUE(reason.starts_with("not enough disk space in " + aria2.downloads_dir() +
                                 ": about 953.67 TB needed, "))
      << reason;
  // The amount free depends on the machine, so only the words around it are checked.
  EXPECT_TRUE(reason.ends_with(" free")) << reason;
  // The region fails first; the files go once aria2 has let go of them.
  const std::string file = JoinPath(aria2.downloads_dir(), "large.osm.pbf");
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(file) && !std::filesystem::exists(file + ".aria2"); },
      20s));
  Json lists = Body(Fetch(service.port(), "GET", "/v1/api/downloads"));
  EXPECT_TRUE(lists["active"].empty()) << EncodeJson(lists);
  EXPECT_NE(service.Log().find("Download GID " + region["download_gid"].get<std::string>() +
                               " stopped: not enough disk space"),
            std::string::npos);
}

// A reply whose server names the file through Content-Disposition.
FakeReply NamedBy(const std::string& filename, std::string body) {
  return FakeReply{
      .headers = {{"Content-Disposition", "attachment; filename=\"" + filename + "\""}},
      .body = std::move(body)};
}

TEST(DownloadTargets, NoDownloadLandsOnAnotherRegionsExtract) {
  Aria2Daemon aria2({.resume_existing = true});
  ExtractServer extracts;
  Service service({.env = {{"ARIA2_RPC_URL", aria2.url()},
                           {"ARIA2_RPC_SECRET", Aria2Daemon::kSecret},
                           {"OVERPASS_DOWNLOADS_PATH", aria2.downloads_dir()}}});
  ASSERT_TRUE(WaitUntil(
      [&] { return Fetch(service.port(), "GET", "/v1/api/downloads").status == 200; }, 20s));
  // Returns the whole reply without checking it, since some of the calls below are meant to be
  // refused.
  auto add = [&](const std::string& id, const std::string& path) {
    return Fetch(service.port(), "POST", "/v1/api/regions",
                 EncodeJson(Json::object({{"region_id", id}, {"planet_url", extracts.url(path)}})));
  };
  // Like WaitForStatus of the fixture, it polls until the status is reached and returns the region
  // as last seen, even after a time-out.
  auto region = [&](const std::string& id, const std::string& status) {
    Json r;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Json list = Body(Fetch(service.port(), "GET", "/v1/api/regions"));
          for (const Json& each : list["active"]) {
            if (each["id"] == id) r = each;
          }
          return r.is_object() && r["status"] == status;
        },
        60s))
        << EncodeJson(r);
    return r;
  };
  extracts.PutVerified("/x/latest.osm.pbf", "x extract");
  ASSERT_EQ(add("x", "/x/latest.osm.pbf").status, 200);
  // x has to be finished first: the refusals below are about its file on disk and its entry as the
  // region's extract.
  region("x", "downloaded");
  const std::string x_file = JoinPath(aria2.downloads_dir(), "latest.osm.pbf");
  const std::string held = Error("file " + x_file + " is also the extract of region x");

  // The same file name from another directory, as a region or a plain
  // download: refused before aria2 hears of it.
  extracts.PutVerified("/y/latest.osm.pbf", "y extract");
  // Both URLs end in latest.osm.pbf, so /x/ and /y/ would lead to the same path in the downloads
  // directory.
  FetchResult refused = add("y", "/y/latest.osm.pbf");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, held);
  refused = Fetch(service.port(), "POST", "/v1/api/downloads",
                  EncodeJson(Json::object({{"url", extracts.url("/y/latest.osm.pbf")}})));
  EXPECT_EQ(refused.status, 400);
  // A plain download meets a different rule from a region: the reason is that the file exists, and
  // no region is named.
  EXPECT_EQ(refused.body, Error("file " + x_file + " already exists"));
  // Shows that the refusals were decided from the URL alone, with nothing fetched from the server.
  EXPECT_FALSE(extracts.Asked("/y/latest.osm.pbf"));

  // A server that names x's file: the file is the one the URL names.
  extracts.PutVerified("/z/innocent.osm.pbf", "z extract");
  // Replaces only the reply for the extract. The MD5 file from PutVerified stays, and as the
  // content is the same, z can still be verified.
  extracts.Put("/z/innocent.osm.pbf", NamedBy("latest.osm.pbf", "z extract"));
  ASSERT_EQ(add("z", "/z/innocent.osm.pbf").status, 200);
  EXPECT_EQ(region("z", "downloaded")["download_path"],
            JoinPath(aria2.downloads_dir(), "innocent.osm.pbf"));
  // A download written over x's file would have changed this content, even with the right path
  // reported for z.
  EXPECT_EQ(ReadWholeFile(x_file), "x extract");

  // A URL that names no file: the server's name is judged once aria2
  // reports it, and the download is removed at once.
  extracts.Put("/w/", NamedBy("latest.osm.pbf", kLargeExtract));
  // The URL ends in a slash, so there is no name to judge and the request is accepted. The large
  // body keeps the download running while the name from the header is found and refused.
  FetchResult w = add("w", "/w/");
  ASSERT_EQ(w.status, 200) << w.body;
  Json failed = region("w", "error");
  // The region keeps the bare reason, while "held" is a complete error reply. Wrapping the reason
  // in Error() makes them comparable and shows that both refusals use the same words.
  EXPECT_EQ(Error(failed["download_name"].get<std::string>()), held);
  const std::string gid = Body(w)["download_gid"];
  // Only the active list is searched: the stopped download may remain among aria2's results.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Json lists = Body(Fetch(service.port(), "GET", "/v1/api/downloads"));
        for (const Json& d : lists["active"]) {
          if (d["gid"] == gid) return false;
        }
        return true;
      },
      20s));
  EXPECT_NE(service.Log().find("Download GID " + gid + " stopped: file " + x_file +
                               " is also the extract of region x"),
            std::string::npos)
      << service.Log();
  // x must have come through all of these attempts unchanged, still downloaded and with its own
  // file.
  EXPECT_EQ(region("x", "downloaded")["download_path"], x_file);
}

// The database directory on a disk of 1 MiB, 1020 KiB of it free: an
// extract of 400 KiB makes a database of surely more than 1.2 MiB, one of
// 256 KiB one of 0.75 to 1.25 MiB, which may fit.
TEST(DatabaseSpace, ActivationIsRefusedOrWarnedAboutOnASmallDisk) {
  // 1 << 20 bytes are 1 MiB, or 1024 KiB. The region.conf written below takes one page of 4 KiB,
  // which leaves the 1020 KiB that the service reports as free.
  SmallDisk db(1 << 20);
  if (!db.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // The state goes to another directory, so that saving region.json does not use up space on the
  // small disk and change the figures below.
  TempDir state;
  Service service({.env = {{"OVERPASS_DB_PATH", db.path()}, {"STATE_PATH", state.path()}}});
  const std::string dl = service.dir().Join("downloads");
  std::filesystem::create_directories(dl);
  const std::string big = service.dir().Write("downloads/big.osm.pbf", std::string(400 << 10, 'x'));
  const std::string fair =
      service.dir().Write("downloads/fair.osm.pbf", std::string(256 << 10, 'x'));
  Json list = Json::array();
  // The order counts: "big" becomes regions[0] and "fair" regions[1] below. Both are entered
  // directly as downloaded, so this test needs no aria2.
  for (const auto& [id, path] : {std::pair{"big", big}, std::pair{"fair", fair}}) {
    list.push_back(
        Json::object({{"id", id},
                      {"planet_url", "http://127.0.0.1:1/" + std::string(id) + ".osm.pbf"},
                      {"status", "downloaded"},
                      {"download_path", path}}));
  }
  service.dir().Write("state.json", EncodeJson(list));
  std::filesystem::copy_file(service.dir().Join("state.json"),
                             JoinPath(state.path(), "region.json"));
  // A region.conf of its own, so that the start writes none for a
  // downloaded region: one page of the disk.
  const std::string conf = "# written by hand\n";
  ASSERT_TRUE(DefaultFileSystem()->WriteFile(db.Join("region.conf"), conf, 0644).ok());
  // The service was already running when region.json was put in place, so it has to start again to
  // load the two regions.
  service.Restart();

  Json regions = Body(Fetch(service.port(), "GET", "/v1/api/regions"))["active"];
  // The size shown is six times the extract: 6 x 400 KiB = 2400 KiB = 2.34 MB. Even the low
  // estimate for this extract, over 1.2 MiB, is more than the 1020 KiB free, hence "no".
  EXPECT_EQ(EncodeJson(regions[0]["db_space"]),
            R"({"fits":"no","needed":"2.34 MB","free":"1020.00 KB"})");
  // Here 6 x 256 KiB = 1536 KiB = 1.50 MB is more than the disk has, yet the low estimate of 0.75
  // MiB would fit, hence "maybe".
  EXPECT_EQ(EncodeJson(regions[1]["db_space"]),
            R"({"fits":"maybe","needed":"1.50 MB","free":"1020.00 KB"})");
  FetchResult refused = Fetch(service.port(), "POST", "/v1/api/regions/big/activate");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Error("not enough disk space in " + db.path() +
                                ": about 2.34 MB needed, 1020.00 KB free"));
  // The refusal comes before anything is written: the configuration is still the one put there by
  // hand.
  EXPECT_EQ(ReadWholeFile(db.Join("region.conf")), conf);
  FetchResult activated = Fetch(service.port(), "POST", "/v1/api/regions/fair/activate");
  // "maybe" does not block: the activation goes ahead and replaces region.conf.
  EXPECT_EQ(activated.status, 200) << activated.body;
  EXPECT_NE(ReadWholeFile(db.Join("region.conf")), conf);
}

// A single-file torrent of "content" named "name", without trackers: its
// one web seed is "seed_url".
std::string Torrent(const std::string& name, const std::string& content,
                    const std::string& seed_url) {
  // A bencoded string is its length in bytes, a colon and the bytes themselves: text("abc") gives
  // "3:abc". As the length comes first, the raw digests need no escaping.
  auto text = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  const size_t kPiece = 16384;
  std::string pieces;
  // Every piece is hashed by itself, and the last one may be short: the 3000 bytes of the planet
  // test make a single piece of 3000 bytes.
  for (size_t at = 0; at < content.size(); at += kPiece) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string piece = content.substr(at, kPiece);
    EVP_Digest(piece.data(), piece.size(), digest, &length, EVP_sha1(), nullptr);
    // The digest is appended as raw bytes with an explicit length, since it may contain zero
    // bytes. SHA-1 gives 20 bytes for each piece.
    pieces.append(reinterpret_cast<const char*>(digest), length);
  }
  // Bencoded dictionaries need their keys in sorted order, so the fields must not be rearranged.
  // For the planet test this begins "d4:infod6:lengthi3000e4:name21:planet-241209.osm.pbf12:piece
  // lengthi16384e". The "e" in front of "8:url-list" closes the info dictionary, which places the
  // web seed outside it.
  return "d4:infod6:lengthi" + std::to_string(content.size()) + "e4:name" + text(name) +
         "12:piece lengthi" + std::to_string(kPiece) + "e6:pieces" + text(pieces) + "e8:url-list" +
         text(seed_url) + "e";
}

TEST(PlanetLifecycle, TorrentIsFollowedToItsExtractWithARealAria2) {
  Aria2Daemon aria2({.follow_torrent = true});
  ExtractServer planet;
  const std::string extract(3000, 'p');
  planet.PutVerified("/pbf/planet-241209.osm.pbf", extract);
  // The torrent is served under the "latest" name and describes a file with a dated one. What
  // follows has to take the name from the torrent, not from the address that was asked for.
  planet.Put("/pbf/planet-latest.osm.pbf.torrent",
             FakeReply{.body = Torrent("planet-241209.osm.pbf", extract,
                                       planet.url("/pbf/planet-241209.osm.pbf"))});
  Service service({.env = {{"ARIA2_RPC_URL", aria2.url()},
                           {"ARIA2_RPC_SECRET", Aria2Daemon::kSecret},
                           {"OVERPASS_DOWNLOADS_PATH", aria2.downloads_dir()},
                           {"PLANET_SERVER_URL", planet.url("")}}});
  // The request itself is repeated: until the service has reached aria2 it is refused and adds
  // nothing. The first 200 ends the loop, so one planet region exists afterwards.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Fetch(service.port(), "POST", "/v1/api/regions", R"({"is_planet":true})").status ==
               200;
      },
      20s));

  Json region;
  ASSERT_TRUE(WaitUntil(
      [&] {
        region = Body(Fetch(service.port(), "GET", "/v1/api/regions"))["active"][0];
        // Waits for any change from "downloading" instead of for "downloaded", so a failure ends
        // the wait at once and is shown by the check that follows.
        return region["status"] != "downloading";
      },
      60s))
      << EncodeJson(region);
  EXPECT_EQ(region["status"], "downloaded") << EncodeJson(region);
  const std::string file = JoinPath(aria2.downloads_dir(), "planet-241209.osm.pbf");
  EXPECT_EQ(region["download_path"], file);
  // The MD5 file is looked for beside the extract, under its dated name, and not under the name of
  // the torrent.
  EXPECT_TRUE(planet.Asked("/pbf/planet-241209.osm.pbf.md5"));
  EXPECT_NE(service.Log().find("MD5 verification passed for planet-241209.osm.pbf"),
            std::string::npos)
      << service.Log();

  // The request gave no region_id; a planet region gets the id "planet".
  ASSERT_EQ(Fetch(service.port(), "POST", "/v1/api/regions/planet/activate").status, 200);
  std::map<std::string, std::string> conf =
      parseShellVars(ReadWholeFile(service.dir().Join("db/region.conf")));
  EXPECT_EQ(conf["OVERPASS_PLANET_URL"], "file://" + file);
  EXPECT_EQ(conf["OVERPASS_PLANET_PREPROCESS"], "/db/preprocess.sh");
}

TEST_F(RegionLifecycle, EachOutcomeOfTheCheck) {
  const std::string content = "extract";
  const std::string md5 = Md5Of(content);
  struct Case {
    std::string id;
    FakeReply md5_reply;
    std::string status;
    std::string reason;  // download_name of a failed region
  };
  // MD5 digests may be written in either case. This one holds the right digest in capitals, so a
  // comparison that minds the case would wrongly fail the region.
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // 403 and 404 count as there being no MD5 file, and the extract is accepted unchecked. A 500, an
  // empty file or one without a digest leaves the check undecided and fails the region, as a wrong
  // digest does. The name "x" after the digest matches no extract and does not matter.
  const Case cases[] = {
      {"upper-case", {.body = upper + "  x\n"}, "downloaded", ""},
      {"forbidden", {.status = 403}, "downloaded", ""},
      {"absent", {.status = 404}, "downloaded", ""},
      {"mismatch",
       {.body = "0123456789abcdef0123456789abcdef  x\n"},
       "error",
       "MD5校验失败: expected 0123456789abcdef0123456789abcdef, got " + md5},
      {"server-error", {.status = 500}, "error", "MD5校验失败: MD5 file HTTP 500"},
      {"blank", {.body = " \n"}, "error", "MD5校验失败: MD5 file is empty"},
      {"no-digest",
       {.body = "<html>internal page</html>"},
       "error",
       "MD5校验失败: MD5 file holds no MD5 digest"},
  };
  // All regions are added before the first one is waited for, so their downloads and checks
  // overlap instead of running one after another.
  for (const Case& c : cases) {
    const std::string path = "/" + c.id + ".osm.pbf";
    extracts_.Put(path, FakeReply{.body = content});
    extracts_.Put(path + ".md5", c.md5_reply);
    Add(c.id, path);
  }
  Add("not-there", "/not-there.osm.pbf");  // aria2's own failure
  for (const Case& c : cases) {
    Json r = WaitForStatus(c.id, c.status);
    // The reason is compared for failed regions only; after a success download_name still holds
    // the URL.
    if (c.status == "error") {
      EXPECT_EQ(r["download_name"], c.reason) << c.id;
    }
  }
  // No reply was put for this path, so the server answers 404, and aria2's own message reaches the
  // region as its reason.
  EXPECT_EQ(WaitForStatus("not-there", "error")["download_name"], "Resource not found");
  EXPECT_NE(service_.Log().find("No MD5 file available for absent.osm.pbf, skipping verification"),
            std::string::npos);
}

TEST_F(RegionLifecycle, PausedDownloadWaitsUntilResumed) {
  extracts_.PutVerified("/large.osm.pbf", kLargeExtract);
  const std::string gid = Add("large", "/large.osm.pbf");
  ASSERT_TRUE(WaitForDownload(gid, "active"));
  EXPECT_EQ(Region("large")["status"], "downloading");
  ASSERT_EQ(Request("POST", "/v1/api/downloads/" + gid + "/pause").status, 200);
  // Pausing goes through the download endpoint, not the region's. The region has to learn of it
  // from aria2, which is why its status is waited for.
  WaitForStatus("large", "waiting");
  ASSERT_EQ(Request("POST", "/v1/api/downloads/" + gid + "/resume").status, 200);
  WaitForStatus("large", "downloading");
  // Removing the region stops its download in aria2. aria2 stops a download
  // after it answers the removal, so its result may stay in the stopped list
  // when clearing it came too soon.
  ASSERT_EQ(Request("DELETE", "/v1/api/regions", R"({"region_id":"large"})").status, 200);
  EXPECT_TRUE(WaitUntil(
      [&] {
        Json d = Download(gid);
        return d.is_null() || d["status"] == "removed";
      },
      20s));
}

TEST_F(RegionLifecycle, Aria2RestartedWithItsListLost) {
  extracts_.PutVerified("/done.osm.pbf", "finished extract");
  extracts_.PutVerified("/partial.osm.pbf", kLargeExtract);
  // Neither is looked at by the region manager before aria2 forgets them.
  const std::string done = Add("done", "/done.osm.pbf");
  ASSERT_TRUE(WaitForDownload(done, "complete"));
  const std::string partial = Add("partial", "/partial.osm.pbf");
  // Some bytes on disk, so aria2 leaves a partial download behind when it stops.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Json d = Download(partial);
        // aria2 gives its numbers as strings, so the comparison is with "0" and not with 0.
        return d.is_object() && d["status"] == "active" && d["completedLength"] != "0";
      },
      60s));

  aria2_.Stop();
  aria2_.Restart();
  ASSERT_TRUE(
      WaitUntil([&] { return Body(Request("GET", "/v1/api/downloads")).is_object(); }, 20s));
  // Makes sure that the second case is the intended one: an unfinished download whose control file
  // is still on disk.
  ASSERT_TRUE(std::filesystem::exists(Downloaded("partial.osm.pbf.aria2")));

  // This first read of the region list finds the GID unknown to aria2. The complete file on disk
  // is then verified like any other download.
  Json finished = WaitForStatus("done", "downloaded");
  EXPECT_EQ(finished["download_path"], Downloaded("done.osm.pbf"));
  EXPECT_EQ(WaitForStatus("partial", "error")["download_name"], "download lost");
  const std::string log = service_.Log();
  EXPECT_NE(log.find("Download GID " + done +
                     " not in aria2 but file done.osm.pbf exists on disk, verifying it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MD5 verification passed for done.osm.pbf"), std::string::npos) << log;
  // The message says "not on disk" although the control file was just seen there: a partial
  // download does not count as the extract.
  EXPECT_NE(log.find("Download GID " + partial +
                     " not found in aria2 and file partial.osm.pbf not on disk"),
            std::string::npos)
      << log;
}

TEST_F(RegionLifecycle, ReadsAnswerWhileAria2IsStuck) {
  extracts_.PutVerified("/large.osm.pbf", kLargeExtract);
  const std::string gid = Add("large", "/large.osm.pbf");
  ASSERT_TRUE(WaitForDownload(gid, "active"));

  // The process is only halted, not ended, so the connection stays open and nothing reports an
  // error. Silence is the one sign the service gets.
  aria2_.Freeze();
  // Each read answers from what was last seen; none waits for aria2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Region("large")["status"], "downloading");
  Json config = Body(Request("GET", "/v1/api/config"));
  EXPECT_EQ(EncodeJson(config["regions"]), R"(["large"])");
  // Calls that need aria2 itself fail once it has been silent a moment,
  // instead of each waiting out its 30 s time-out.
  FetchResult downloads = Request("GET", "/v1/api/downloads");
  EXPECT_EQ(downloads.status, 500);
  EXPECT_EQ(Body(downloads)["error"], "aria2 is not responding (nothing received for 4s)")
      << service_.Log();
  // After the failed call the status says so too, and it answers without needing aria2.
  EXPECT_EQ(Body(Request("GET", "/v1/api/status"))["downloader"]["connected"], false);
  aria2_.Thaw();
  ASSERT_TRUE(WaitUntil(
      [&] { return Body(Request("GET", "/v1/api/status"))["downloader"]["connected"] == true; },
      20s));

  // Once aria2 answers again, reads follow it: the download removed behind
  // the region's back makes it lost.
  ASSERT_EQ(Request("DELETE", "/v1/api/downloads/" + gid).status, 200);
  // The same reason as when aria2 lost its whole list: in both cases aria2 answers but no longer
  // knows the GID.
  EXPECT_EQ(WaitForStatus("large", "error")["download_name"], "download lost");
}

TEST_F(RegionLifecycle, RegionBeyondAria2sFirstHundredResults) {
  // Each of its own name: a plain download of a file that exists is refused.
  std::vector<std::string> gids;
  // One hundred finished downloads fill the page of results. The region added afterwards is number
  // 101 and falls outside it.
  for (int i = 0; i < 100; ++i) {
    const std::string tiny = "/tiny-" + std::to_string(i);
    extracts_.Put(tiny, FakeReply{.body = "t"});
    FetchResult r =
        Request("POST", "/v1/api/downloads", R"({"url":")" + extracts_.url(tiny) + "\"}");
    gids.push_back(Body(r).value("gid", ""));
  }
  ASSERT_TRUE(WaitForDownload(gids.back(), "complete"));
  extracts_.PutVerified("/late.osm.pbf", "late extract");
  const std::string gid = Add("late", "/late.osm.pbf");
  // Finished, yet aria2's first page of results no longer holds it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // With nothing active or waiting, the late download must have ended as well. The region
        // list is left unread meanwhile, so its first look comes when the GID is already off the
        // page.
        const Json lists = Body(Request("GET", "/v1/api/downloads"));
        return lists.is_object() && lists.at("active").empty() && lists.at("waiting").empty();
      },
      60s));
  const Json stopped = Body(Request("GET", "/v1/api/downloads")).at("stopped");
  ASSERT_EQ(stopped.size(), 100u);
  // Confirms the setup: if the list still held the GID, the check below would prove nothing about
  // results beyond the page.
  for (const Json& d : stopped) ASSERT_NE(d["gid"], gid);

  EXPECT_EQ(WaitForStatus("late", "downloaded")["download_path"], Downloaded("late.osm.pbf"));
  EXPECT_NE(service_.Log().find("MD5 verification passed for late.osm.pbf"), std::string::npos);
}

TEST_F(RegionLifecycle, NothingChangesWhileAria2IsAway) {
  extracts_.PutVerified("/large.osm.pbf", kLargeExtract);
  const std::string gid = Add("large", "/large.osm.pbf");
  ASSERT_TRUE(WaitForDownload(gid, "active"));
  aria2_.Kill();
  // The 500 shows that the service has noticed the loss. Earlier reads could pass just because it
  // still thought itself connected.
  ASSERT_TRUE(WaitUntil([&] { return Request("GET", "/v1/api/downloads").status == 500; }, 20s));
  // Reads can change a region's state and save it, so the saved file is compared as well as the
  // status. An aria2 that cannot be reached is different from one that answers and does not know
  // the GID: only the latter makes a region lost.
  const std::string state = ReadWholeFile(service_.dir().Join("db/region.json"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Region("large")["status"], "downloading");
  EXPECT_EQ(ReadWholeFile(service_.dir().Join("db/region.json")), state);
}

TEST_F(RegionLifecycle, ReadsAnswerWhileAVerificationRuns) {
  extracts_.PutVerified("/slow.osm.pbf", "extract");
  std::promise<void> arrived, release;
  // A shared_future because the hook is kept in a std::function, which needs a copyable callable,
  // and a plain std::future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  extracts_.Before("/slow.osm.pbf.md5", [&arrived, released] {
    // Runs on the server's thread. A promise can be set once, so this counts on the MD5 file being
    // asked for a single time.
    arrived.set_value();
    // Should the test leave early, destroying "release" without a value also ends this wait, so
    // the server's thread is not held for ever.
    released.wait();
  });
  Add("slow", "/slow.osm.pbf");
  std::future<void> held = arrived.get_future();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Region("slow");  // a read starts the verification once aria2 has finished
        // A wait of 0 s only asks whether the hook has run, so the loop can go on reading the
        // region list.
        return held.wait_for(0s) == std::future_status::ready;
      },
      60s));
  // The MD5 server holds its answer, and every read still answers.
  EXPECT_EQ(Region("slow")["status"], "downloading");
  EXPECT_EQ(Request("GET", "/v1/api/status").status, 200);
  EXPECT_EQ(Request("GET", "/v1/api/config").status, 200);
  // Has to come before the wait below, as the verification cannot end while the hook holds the
  // reply.
  release.set_value();
  WaitForStatus("slow", "downloaded");
}

//----------------------------------------------------------------------------
// Activation against a real supervisord

TEST(RegionActivation, AnswersWhileSupervisordSaysNothing) {
  // Takes the restart request and never answers it.
  FakeHttpServer supervisord([](const FakeRequest&) { return FakeReply{.hang = true}; });
  // A complete JSON object without an id. region.substr(1) drops its opening brace, so that each
  // copy below can begin with an id of its own.
  const std::string region = R"({"name":"N","planet_url":"http://127.0.0.1:1/x.osm.pbf",)"
                             R"("status":"downloaded","download_gid":"0123456789abcdef"})";
  Service service({.env = {{"SUPERVISORD_URL", supervisord.url() + "/RPC2"}},
                   .files = {{"db/region.conf", "REGION_ID=\"a\"\n"},
                             {"db/region.json", "[{\"id\":\"a\"," + region.substr(1) +
                                                    ",{\"id\":\"b\"," + region.substr(1) + "]"}}});

  // Each activation is recorded at once; the restarts queue behind the
  // hung one, and every read goes on answering.
  EXPECT_EQ(Fetch(service.port(), "POST", "/v1/api/regions/a/activate").status, 200);
  // Makes sure that the restart for "a" is already hanging when "b" is activated; otherwise the
  // two might not overlap.
  ASSERT_TRUE(WaitUntil([&] { return supervisord.requests().size() == 1; }, 20s));
  EXPECT_EQ(Fetch(service.port(), "POST", "/v1/api/regions/b/activate").status, 200);
  Json regions = Body(Fetch(service.port(), "GET", "/v1/api/regions"))["active"];
  // One region is active at a time: activating "b" puts "a" back to "downloaded".
  EXPECT_EQ(regions[0]["status"], "downloaded");
  EXPECT_EQ(regions[1]["status"], "active");
  EXPECT_EQ(Fetch(service.port(), "GET", "/v1/api/status").status, 200);
  EXPECT_NE(ReadWholeFile(service.dir().Join("db/region.conf")).find("REGION_ID=\"b\""),
            std::string::npos);
  // Still a single request: the restart for "b" is waiting its turn and has not been sent beside
  // the first.
  EXPECT_EQ(supervisord.requests().size(), 1u);
}

TEST(RegionActivation, RestartsTheRealDispatcher) {
  // The service gets these credentials only through the URL, and this password has characters that
  // cannot stand in one unescaped. The last check of the test looks for it in the log.
  SupervisordDaemon supervisord({.username = "admin", .password = "p@ss word"});
  ASSERT_TRUE(supervisord.WaitForDispatcherRunning(1)) << supervisord.Log();
  // Taken before the activation, to show later that a new process is running and not the old one
  // still.
  const pid_t before = supervisord.DispatcherPid().value();
  Service service(
      {.env = {{"SUPERVISORD_URL", supervisord.url()}},
       .files = {{"db/region.conf", "REGION_ID=\"x\"\n"},
                 {"db/region.json",
                  R"([{"id":"x","name":"X","planet_url":"http://127.0.0.1:1/x.osm.pbf",)"
                  R"("status":"downloaded","download_gid":"0123456789abcdef"}])"}}});

  FetchResult r = Fetch(service.port(), "POST", "/v1/api/regions/x/activate");
  EXPECT_EQ(r.status, 200) << r.body;
  // The activation is answered before the restart is done, so the second start of the dispatcher
  // has to be waited for.
  ASSERT_TRUE(supervisord.WaitForDispatcherRunning(2)) << supervisord.Log();
  EXPECT_NE(supervisord.DispatcherPid().value(), before);
  const std::string log = service.Log();
  EXPECT_NE(log.find("Signaling supervisord to restart dispatcher for region x"),
            std::string::npos);
  // This is how the line logged for a failed restart begins, as VerifiedExtractIsActivated expects
  // it; here it must be absent.
  EXPECT_EQ(log.find("Dispatcher restart signal"), std::string::npos) << log;
  EXPECT_EQ(log.find("p@ss"), std::string::npos);
}

}  // namespace
}  // namespace mapkeeper::testing
