// The download endpoints of the real binary: their path, method and body
// errors, and the management of a real aria2c's downloads, end to end; a
// scripted peer stands in for aria2 where its lists have to fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <vector>

#include "common/file_system.h"
#include "common/json.h"
#include "support/aria2_daemon.h"
#include "support/fake_http_server.h"
#include "support/http_fetch.h"
#include "support/scripted_ws_peer.h"
#include "support/service.h"

namespace mapkeeper::testing {
namespace {

using namespace std::chrono_literals;

const char kPlain[] = "text/plain; charset=utf-8";
const char kJson[] = "application/json";
// Besides being an expected reply, this is what the tests poll against to learn whether the
// service has reached aria2, so it has to match the body to the byte.
const char kNotConnected[] = "{\"error\":\"not connected to aria2\"}\n";
// Well formed, so that aria2 looks it up and answers "not found" instead of rejecting its form.
const char kUnknownGid[] = "0123456789abcdef";

Service::Options WithAria2(const std::string& url, const std::string& secret) {
  return {.env = {{"ARIA2_RPC_URL", url}, {"ARIA2_RPC_SECRET", secret}}};
}

// The download list once the service has connected to aria2.
FetchResult ListWhenConnected(const Service& service) {
  // Lives outside the lambda so that the last reply is returned even when the 20 s run out; the
  // callers' status checks then fail on it.
  FetchResult r;
  WaitUntil(
      [&] {
        r = Fetch(service.port(), "GET", "/v1/api/downloads");
        // Any other reply ends the wait, errors included. The case where the active list fails
        // needs this, since it never gets a 200.
        return r.body != kNotConnected;
      },
      20s);
  return r;
}

TEST(DownloadEndpoints, PathMethodAndBodyErrors) {
  Service service;  // its aria2 is unreachable
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* content_type;
    const char* reply;
  };
  // The order of the checks shows in the replies. A missing GID is refused before the method is
  // looked at: GET on "downloads/" gives 400, GET on a GID 405. A trailing slash makes an empty
  // action, not a missing one. Segments after the action are ignored, as is an action in a DELETE.
  // A reply of kNotConnected means that the request passed all checks. In the raw strings "\n" and
  // "\r" are JSON escapes, which become control characters only when the service parses the body.
  const Case cases[] = {
      {"PUT", "/v1/api/downloads", "", 405, kPlain, "Method not allowed\n"},
      {"HEAD", "/v1/api/downloads", "", 405, kPlain, ""},
      {"GET", "/v1/api/downloads/", "", 400, kPlain, "Download GID required\n"},
      {"POST", "/v1/api/downloads/", "", 400, kPlain, "Download GID required\n"},
      {"GET", "/v1/api/downloads/4e4f43e509b543ab", "", 405, kPlain, "Method not allowed\n"},
      {"PATCH", "/v1/api/downloads/4e4f43e509b543ab/pause", "", 405, kPlain,
       "Method not allowed\n"},
      {"POST", "/v1/api/downloads/4e4f43e509b543ab", "", 400, kPlain,
       "Action required (pause/resume)\n"},
      {"POST", "/v1/api/downloads/4e4f43e509b543ab/", "", 400, kPlain, "Unknown action: \n"},
      {"POST", "/v1/api/downloads/4e4f43e509b543ab/PAUSE", "", 400, kPlain,
       "Unknown action: PAUSE\n"},
      {"POST", "/v1/api/downloads/4e4f43e509b543ab/stop", "", 400, kPlain,
       "Unknown action: stop\n"},
      // Past the checks, each reaches aria2, which is not connected.
      {"POST", "/v1/api/downloads/4e4f43e509b543ab/pause", "", 500, kJson, kNotConnected},
      {"POST", "/v1/api/downloads/4e4f43e509b543ab/resume/more", "", 500, kJson, kNotConnected},
      {"DELETE", "/v1/api/downloads/4e4f43e509b543ab/pause", "", 500, kJson, kNotConnected},
      {"DELETE", "/v1/api/downloads/4e4f43e509b543ab?delete_file=true", "", 500, kJson,
       kNotConnected},
      {"DELETE", "/v1/api/downloads/4e4f43e509b543ab?a=1&delete_file=false", "", 500, kJson,
       kNotConnected},
      {"DELETE", "/v1/api/downloads/4e4f43e509b543ab?delete_file=yes", "", 400, kJson,
       "{\"error\":\"delete_file must be true or false\"}\n"},
      {"DELETE", "/v1/api/downloads/4e4f43e509b543ab?delete_file", "", 400, kJson,
       "{\"error\":\"delete_file must be true or false\"}\n"},
      {"GET", "/v1/api/downloads", "", 500, kJson, kNotConnected},
      {"POST", "/v1/api/downloads", R"({"url":"http://127.0.0.1:1/a.bin"})", 500, kJson,
       kNotConnected},
      // Bodies of an added download.
      {"POST", "/v1/api/downloads", "", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"POST", "/v1/api/downloads", "url=x", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":5})", 400, kJson,
       "{\"error\":\"Invalid request body\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":"x","proxy":true})", 400, kJson,
       "{\"error\":\"Invalid request body\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":""})", 400, kJson,
       "{\"error\":\"URL is required\"}\n"},
      {"POST", "/v1/api/downloads", "null", 400, kJson, "{\"error\":\"URL is required\"}\n"},
      {"POST", "/v1/api/downloads", R"({"proxy":"http://p"})", 400, kJson,
       "{\"error\":\"URL is required\"}\n"},
      // Texts that aria2 would keep in its saved session, line by line.
      {"POST", "/v1/api/downloads",
       R"({"url":"http://127.0.0.1:1/a","proxy":"http://p:1\n dir=/tmp\n out=x"})", 400, kJson,
       "{\"error\":\"proxy must not contain control characters\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":"http://127.0.0.1:1/a\r\n out=x"})", 400, kJson,
       "{\"error\":\"url must not contain control characters\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":"http://127.0.0.1:1/a","proxy":"socks5://p:1"})", 400,
       kJson, "{\"error\":\"proxy must be an http or https URL\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":"magnet:?xt=urn:btih:0"})", 400, kJson,
       "{\"error\":\"url must be an http, https or ftp URL\"}\n"},
      {"POST", "/v1/api/downloads", R"({"url":"ftp://127.0.0.1:1/a","proxy":"https://u:p@h:1"})",
       500, kJson, kNotConnected},
      {"POST", "/v1/api/downloads/4e4f%0A/pause", "", 400, kPlain,
       "gid must not contain control characters\n"},
  };
  for (const Case& c : cases) {
    // For HEAD the status and type are compared as usual, while the body is empty because HTTP
    // sends none.
    FetchResult r = Fetch(service.port(), c.method, c.target, c.body);
    std::string what = std::string(c.method) + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << what;
    EXPECT_EQ(r.body, c.reply) << what;
  }
}

TEST(DownloadEndpoints, FailedWaitingOrStoppedListsAreEmpty) {
  struct Case {
    // Each value is the text of the reply's "result" member, valid or not. A method without an
    // entry gets an RPC error, so the empty map makes each call fail.
    std::map<std::string, std::string> answers;  // method -> reply members; others fail
    int status;
    std::string body;
    std::vector<std::string> asked;  // after the active list
  };
  // Carries more than the API passes on: "bitfield", "uploadLength" and the index, progress and
  // URIs of the file are gone from the expected record. The name "large.bin" is the last part of
  // the file's path, and the escaped slashes come back plain.
  const std::string active =
      R"("result":[{"bitfield":"00","completedLength":"196608","connections":"1","dir":"\/downloads",)"
      R"("downloadSpeed":"65557","files":[{"completedLength":"0","index":"1","length":"200000000",)"
      R"("path":"\/downloads\/large.bin","selected":"true","uris":[]}],"gid":"4e4f43e509b543ab",)"
      R"("status":"active","totalLength":"200000000","uploadLength":"0","uploadSpeed":"0"}])";
  // The first case has the waiting and stopped calls fail with an RPC error; the second answers
  // the waiting call with a string in place of a list. Both give empty lists and 200. Only a
  // failing active list turns the whole request into a 500.
  const Case cases[] = {
      {{{"aria2.tellActive", active}},
       200,
       R"({"active":[{"gid":"4e4f43e509b543ab","status":"active","name":"large.bin","totalLength":"200000000",)"
       R"("completedLength":"196608","downloadSpeed":"65557","uploadSpeed":"0","connections":"1",)"
       R"("dir":"/downloads","files":[{"path":"/downloads/large.bin","length":"200000000"}]}],)"
       R"("stopped":[],"waiting":[]})"
       "\n",
       {"aria2.tellWaiting", "aria2.tellStopped"}},
      {{{"aria2.tellActive", R"("result":[])"},
        {"aria2.tellWaiting", R"("result":"x")"},
        {"aria2.tellStopped", R"("result":[])"}},
       200,
       "{\"active\":[],\"stopped\":[],\"waiting\":[]}\n",
       {"aria2.tellWaiting", "aria2.tellStopped"}},
      // Without the active list nothing more is asked.
      {{}, 500, "{\"error\":\"RPC error 1: Unauthorized\"}\n", {}},
  };
  for (const Case& c : cases) {
    // "c" is captured by reference, which holds because the peer lives no longer than this round
    // of the loop.
    ScriptedWsPeer peer({.script = [&c](const std::string& request) {
      Json r = *ParseJson(request);
      auto answer = c.answers.find(r["method"].get<std::string>());
      std::string members = answer != c.answers.end()
                                ? answer->second
                                : R"("error":{"code":1,"message":"Unauthorized"})";
      // The reply repeats the request's id, by which JSON-RPC pairs the two.
      return std::vector<std::string>{"{\"id\":" + std::to_string(r["id"].get<int64_t>()) + "," +
                                      members + "}"};
    }});
    // A new service for each case, started after its peer so that the URL exists, and destroyed
    // before it.
    Service service(WithAria2(peer.url(), ""));

    FetchResult r = ListWhenConnected(service);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The disk guard asks for the active list on its own every few
    // seconds, which a slow start lets in: the active list was asked for,
    // and what else was is compared.
    int active_asked = 0;
    // Keeps the order of arrival, so the comparison also demands that waiting is asked before
    // stopped. The polling ends at the first reply other than kNotConnected, so these are the
    // calls of a single list request; a second one would repeat both names.
    std::vector<std::string> asked;
    for (const std::string& request : peer.received()) {
      std::string method = (*ParseJson(request))["method"].get<std::string>();
      if (method == "aria2.tellActive") {
        ++active_asked;
      } else {
        asked.push_back(method);
      }
    }
    EXPECT_GE(active_asked, 1);
    EXPECT_EQ(asked, c.asked);
  }
}

//------------------------------------------------------------------------------
// Against a real aria2c

// "/small.bin" completes at once; "/large/<name>" stays active at aria2's
// 1 KiB/s.
FakeReply ServeFile(const FakeRequest& r) {
  if (r.target == "/small.bin") return FakeReply{.body = "hello"};
  // 4 << 20 is 4194304 bytes; at 1024 bytes a second that takes 4096 s, far beyond the 20 s waits,
  // so the download cannot complete during a test.
  if (r.target.starts_with("/large/")) return FakeReply{.body = std::string(4 << 20, 'x')};
  return FakeReply{.status = 404};
}

class DownloadEndpointsWithAria2 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so each test may assume a connected
  // service.
  void SetUp() override { ASSERT_EQ(ListWhenConnected(service_).status, 200); }

  FetchResult Request(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    return Fetch(service_.port(), method, target, body);
  }

  // Adds "url" through the API; returns the new GID.
  std::string Add(const std::string& url, const std::string& proxy = "") {
    Json body = SortedObject({{"url", url}});
    // Added only when given, so that the default request has no "proxy" member at all.
    if (!proxy.empty()) body["proxy"] = proxy;
    FetchResult r = Request("POST", "/v1/api/downloads", EncodeJson(body));
    std::smatch m;
    // Matches the whole body, the final newline included. The match points into r.body, which is
    // why the GID is copied out before r goes away.
    static const std::regex kAdded(R"re(\{"gid":"([0-9a-f]{16})","status":"added"\}\n)re");
    // Not an ASSERT, which would need a function returning void. On a mismatch the GID returned is
    // empty, and the caller's own checks fail.
    EXPECT_TRUE(std::regex_match(r.body, m, kAdded)) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    return m.empty() ? "" : m[1].str();
  }

  // The download "gid" in the list "key" ("active", "stopped", "waiting").
  std::optional<Json> Find(const std::string& key, const std::string& gid) {
    // Fetches the lists anew on each call, so two calls in a row may see different states of
    // aria2.
    Result<Json> lists = ParseJson(Request("GET", "/v1/api/downloads").body);
    // A reply that is not JSON counts as "not found", which lets the polling callers simply try
    // again.
    if (!lists.ok()) return std::nullopt;
    for (const Json& d : (*lists)[key]) {
      if (d["gid"] == gid) return d;
    }
    return std::nullopt;
  }

  bool WaitForStatus(const std::string& key, const std::string& gid, const std::string& status) {
    // List and status must agree in the same reply. A paused download, for instance, is found
    // under "waiting" with the status "paused", not in a list of its own.
    return WaitUntil(
        [&] {
          std::optional<Json> d = Find(key, gid);
          return d && (*d)["status"] == status;
        },
        20s);
  }

  // The order of these members matters: service_ is initialized from aria2_'s URL and directory,
  // so it comes last, and it is destroyed first, while aria2 and the file server are still there.
  FakeHttpServer files_{ServeFile};
  Aria2Daemon aria2_;
  // aria2 writes into the service's downloads directory, as deployed: the
  // service's guard removes a running download writing anywhere else.
  Service service_{InDownloadsOf(aria2_)};

  // Static because it runs while the fixture is still being built, and it takes the daemon as a
  // parameter for the same reason.
  static Service::Options InDownloadsOf(const Aria2Daemon& aria2) {
    Service::Options options = WithAria2(aria2.url(), Aria2Daemon::kSecret);
    options.env["OVERPASS_DOWNLOADS_PATH"] = aria2.downloads_dir();
    return options;
  }
};

TEST_F(DownloadEndpointsWithAria2, ListsAddsPausesResumesAndRemoves) {
  const std::string done = Add(files_.url() + "/small.bin");
  ASSERT_TRUE(WaitForStatus("stopped", done, "complete"));
  // Both are large on purpose: "a.bin" has to keep running for "b.bin" to stay queued behind it,
  // which the check after the resume depends on.
  const std::string active = Add(files_.url() + "/large/a.bin");
  const std::string queued = Add(files_.url() + "/large/b.bin");
  // Waits for the name and not just for the GID, as the record is examined in full below.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<Json> d = Find("active", active);
        return d && (*d)["name"] == "a.bin";
      },
      20s));

  // Lists in key order, records in field order, error keys only where set.
  FetchResult list = Request("GET", "/v1/api/downloads");
  EXPECT_EQ(list.Header("Content-Type"), kJson);
  EXPECT_TRUE(std::regex_match(
      list.body, std::regex(R"(\{"active":\[.*\],"stopped":\[.*\],"waiting":\[.*\]\}\n)")))
      << list.body;
  std::optional<Json> running = Find("active", active);
  ASSERT_TRUE(running);
  std::vector<std::string> keys;
  for (const auto& [key, value] : running->items()) keys.push_back(key);
  // The expected order is not alphabetical, so this also shows that the reply's order survives the
  // parsing. A running download has neither "errorCode" nor "errorMessage".
  EXPECT_EQ(keys, (std::vector<std::string>{"gid", "status", "name", "totalLength",
                                            "completedLength", "downloadSpeed", "uploadSpeed",
                                            "connections", "dir", "files"}));
  std::optional<Json> complete = Find("stopped", done);
  ASSERT_TRUE(complete);
  // aria2 reports "0" for success, as a string like its other numbers; the message is left out.
  EXPECT_EQ((*complete)["errorCode"], "0");
  EXPECT_FALSE(complete->contains("errorMessage"));

  const std::string gid_prefix = "{\"gid\":\"" + queued + "\",\"status\":";
  EXPECT_EQ(Request("POST", "/v1/api/downloads/" + queued + "/pause").body,
            gid_prefix + "\"paused\"}\n");
  EXPECT_TRUE(WaitForStatus("waiting", queued, "paused"));
  EXPECT_EQ(Request("POST", "/v1/api/downloads/" + queued + "/resume").body,
            gid_prefix + "\"resumed\"}\n");
  // Resuming puts the download back in the queue and does not start it while "a.bin" is running.
  EXPECT_TRUE(WaitForStatus("waiting", queued, "waiting"));
  // One GID from each list, running, queued and finished, and the same reply for all three.
  for (const std::string& gid : {active, queued, done}) {
    FetchResult removed = Request("DELETE", "/v1/api/downloads/" + gid);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, "{\"gid\":\"" + gid + "\",\"status\":\"removed\"}\n");
  }
  // Each GID is looked for only in the list where it was last seen. The lists are polled because
  // they may still show a download just after its removal was answered.
  EXPECT_TRUE(WaitUntil(
      [&] { return !Find("active", active) && !Find("waiting", queued) && !Find("stopped", done); },
      20s));

  // The text after "RPC error 1: " is aria2's own message, which the service passes on with status
  // 500.
  const std::string not_found =
      std::string("{\"error\":\"RPC error 1: GID ") + kUnknownGid + " is not found\"}\n";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", kUnknownGid},
           {"POST", std::string(kUnknownGid) + "/pause"},
           {"POST", std::string(kUnknownGid) + "/resume"}}) {
    FetchResult r = Request(method, "/v1/api/downloads/" + target);
    EXPECT_EQ(r.status, 500) << method << " " << target;
    EXPECT_EQ(r.body, not_found) << method << " " << target;
  }
}

// A service whose downloads directory is not aria2's: a finished
// download's file lies outside it and stays, as does the download.
TEST_F(DownloadEndpointsWithAria2, AFileOutsideTheDownloadsDirectoryIsNotDeleted) {
  const std::string done = Add(files_.url() + "/small.bin");
  // Must come before the second service starts: its guard removes running downloads that write
  // outside its directory, and this one does. Once finished, the download is no longer in the
  // active list.
  ASSERT_TRUE(WaitForStatus("stopped", done, "complete"));
  // Shares the aria2 of service_ but keeps its own downloads directory, as WithAria2() sets none.
  Service elsewhere(WithAria2(aria2_.url(), Aria2Daemon::kSecret));
  const std::string file = JoinPath(aria2_.downloads_dir(), "small.bin");
  const std::string target = "/v1/api/downloads/" + done + "?delete_file=true";
  FetchResult refused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The DELETE itself is repeated until the service is connected. A reply of kNotConnected
        // means that aria2 was not reached, so repeating it changes nothing.
        refused = Fetch(elsewhere.port(), "DELETE", target);
        return refused.body != kNotConnected;
      },
      20s));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"file " + file + " is not in the downloads directory " +
                              elsewhere.dir().Join("downloads") + "\"}\n");
  // Both the file and aria2's record are still there, so the refusal comes before either is
  // removed. The record is looked up through service_, the other service.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(Find("stopped", done));
}

TEST_F(DownloadEndpointsWithAria2, AddPassesTheProxyOn) {
  // Answers any request itself instead of forwarding it, so a completed download proves that the
  // proxy was used.
  FakeHttpServer proxy([](const FakeRequest&) { return FakeReply{.body = "via proxy"}; });
  const std::string url = "http://127.0.0.1:1/through-proxy.bin";  // reached only through the proxy

  const std::string gid = Add(url, proxy.url());
  EXPECT_TRUE(WaitForStatus("stopped", gid, "complete"));
  // Has to be fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(proxy.requests().empty());
  // A client asks an HTTP proxy for the full URL, where it would ask the server itself for the
  // path alone.
  EXPECT_EQ(proxy.requests().front().target, url);
}

TEST_F(DownloadEndpointsWithAria2, Aria2GoingAwayAndComingBack) {
  aria2_.Kill();
  // The service needs a moment to notice the lost connection, so the request below is sent only
  // once it reports it.
  EXPECT_TRUE(
      WaitUntil([&] { return Request("GET", "/v1/api/downloads").body == kNotConnected; }, 20s));
  FetchResult down = Request("POST", "/v1/api/downloads/" + std::string(kUnknownGid) + "/pause");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, kNotConnected);

  // The service redials by itself within its 5 s delay.
  aria2_.Restart();
  // The 20 s leave room for several redials. aria2 has to return at the same URL, since the
  // service read it from its environment at start.
  EXPECT_TRUE(WaitUntil([&] { return Request("GET", "/v1/api/downloads").status == 200; }, 20s));
  // Checked last, so that the log covers the first connection, its loss and the redial.
  EXPECT_EQ(service_.Log().find(Aria2Daemon::kSecret), std::string::npos);
}

}  // namespace
}  // namespace mapkeeper::testing
