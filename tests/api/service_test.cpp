// The real binary on a loopback port: routing, the file server, the HTTP
// conventions and the Overpass endpoints, end to end.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "common/base64.h"
#include "support/fake_http_server.h"
#include "support/http_fetch.h"
#include "support/service.h"

namespace mapkeeper::testing {
namespace {

const char kOverpassAnswer[] =
    R"({"version":0.6,"osm3s":{"timestamp_osm_base":"2024-06-12T20:21:00Z"},"elements":[]})";

TEST(Service, ServesTheConsolePage) {
  Service service;
  std::string page = ReadWholeFile(MAPKEEPER_SOURCE_DIR "/static/index.html");
  ASSERT_FALSE(page.empty());

  FetchResult get = Fetch(service.port(), "GET", "/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, page);

  FetchResult head = Fetch(service.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.size()));
  EXPECT_EQ(head.body, "");

  // No other site may frame the page, and no browser may read it as
  // anything but HTML.
  for (const FetchResult* r : {&get, &head}) {
    EXPECT_EQ(r->Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Service, RefusesRequestsMadeForOtherSites) {
  Service service({.env = {{"ALLOWED_HOSTS", " Maps.Example.org ,,other.example"}}});
  const std::string port = std::to_string(service.port());
  const std::string host_refused = R"({"error":"Host not allowed: add it to ALLOWED_HOSTS"})"
                                   "\n";
  const std::string origin_refused = R"({"error":"Cross-origin request refused"})"
                                     "\n";
  const std::string invalid_host = R"({"error":"Invalid Host header"})"
                                   "\n";
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // checked when the status is not 200
  };
  const Case cases[] = {
      {"GET", "/v1/api/overpass/logs", {{"Host", "evil.example:" + port}}, 403, host_refused},
      {"GET", "/v1/api/downloads", {{"Host", "evil.example"}}, 403, host_refused},
      {"GET", "/", {{"Host", "evil.example"}}, 403, "Host not allowed: add it to ALLOWED_HOSTS\n"},
      {"GET", "/v1/api/overpass/logs", {{"Host", ""}}, 400, invalid_host},
      {"GET", "/", {{"Host", "maps.example.org:" + port}}, 200, ""},
      {"GET", "/v1/api/overpass/logs", {{"Host", "OTHER.example"}}, 200, ""},
      {"GET", "/", {{"Host", "localhost"}}, 200, ""},
      {"POST", "/v1/api/overpass/init", {{"Origin", "http://evil.example"}}, 403, origin_refused},
      {"POST", "/v1/api/regions", {{"Origin", "null"}}, 403, origin_refused},
      {"POST", "/", {{"Origin", "http://evil.example"}}, 403, "Cross-origin request refused\n"},
      {"POST", "/v1/api/overpass/init", {{"Origin", "http://127.0.0.1:" + port}}, 200, ""},
      {"POST",
       "/v1/api/overpass/init",
       {{"Host", "maps.example.org"}, {"Origin", "http://maps.example.org:80"}},
       200,
       ""},
      {"GET", "/v1/api/overpass/logs", {{"Origin", "http://evil.example"}}, 200, ""},
  };
  for (const Case& c : cases) {
    FetchResult r = Fetch(service.port(), c.method, c.target, "", c.headers);
    std::string what = std::string(c.method) + " " + c.target + " " + c.headers[0].second;
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << what;
    }
  }
}

TEST(Service, RefusesToStartWithAnAllowedHostNoRequestCouldName) {
  Service service(
      {.env = {{"ALLOWED_HOSTS", "maps.example.org:8080"}}, .wait_until_listening = false});
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(service.Log().find("ALLOWED_HOSTS: \"maps.example.org:8080\" is not a host name\n"),
            std::string::npos)
      << service.Log();
}

TEST(Service, WithAPublicUrlOnlyItsOriginMayChangeThings) {
  Service service({.env = {{"PUBLIC_URL", "https://maps.example.org"}}});
  auto init = [&](const char* origin) {
    return Fetch(service.port(), "POST", "/v1/api/overpass/init", "",
                 {{"Host", "maps.example.org"}, {"Origin", origin}})
        .status;
  };
  EXPECT_EQ(init("https://maps.example.org"), 200);
  EXPECT_EQ(init("http://maps.example.org"), 403);

  Service refused({.env = {{"PUBLIC_URL", "https://u:secret@maps.example.org"}},
                   .wait_until_listening = false});
  EXPECT_EQ(refused.process().Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(refused.Log().find(" Invalid PUBLIC_URL: not an http or https URL with a host alone\n"),
            std::string::npos)
      << refused.Log();
  EXPECT_EQ(refused.Log().find("secret"), std::string::npos);
}

//------------------------------------------------------------------------------
// The login

// A password with a colon, blanks and non-ASCII: all of it counts.
const char kPassword[] = "pa:ss w\xc3\xb6rd";

std::pair<std::string, std::string> Authorization(std::string_view pair) {
  return {"Authorization", "Basic " + EncodeBase64(pair)};
}

const std::pair<std::string, std::string> kRightLogin =
    Authorization(std::string("admin:") + kPassword);

TEST(Service, ServesAHealthCheckAndNeedsNoLoginUnlessAskedTo) {
  Service service;
  FetchResult health = Fetch(service.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Fetch(service.port(), "HEAD", "/healthz").status, 200);
  EXPECT_EQ(Fetch(service.port(), "POST", "/healthz").status, 405);
  // Credentials nobody asked for are ignored.
  EXPECT_EQ(
      Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {Authorization("x:y")}).status,
      200);
  EXPECT_EQ(Fetch(service.port(), "GET", "/", "", {{"Authorization", "Basic !"}}).status, 200);
}

TEST(Service, AskedForALoginServesOnlyTheRightOne) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  const std::string port = std::to_string(service.port());
  const std::string api_refusal = "{\"error\":\"Authentication required\"}\n";
  const std::string plain_refusal = "Authentication required\n";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    int status;
    std::string body;  // checked when the status is not 200
  };
  const Case cases[] = {
      {"GET", "/v1/api/overpass/logs", {}, 401, api_refusal},
      {"GET", "/", {}, 401, plain_refusal},
      {"HEAD", "/", {}, 401, ""},
      {"GET", "/index.html", {}, 401, plain_refusal},  // not redirected
      {"GET", "/v1/api//overpass/logs", {}, 401, api_refusal},
      {"GET", "/v1/api/missing", {}, 401, api_refusal},  // not the 404
      {"GET", "/healthz", {}, 200, ""},
      {"GET", "/", {kRightLogin}, 200, ""},
      {"GET", "/v1/api/overpass/logs", {kRightLogin}, 200, ""},
      {"POST", "/v1/api/overpass/init", {kRightLogin}, 200, ""},
      // The Host rule is off; the Origin rule holds, and is checked first.
      {"GET", "/v1/api/overpass/logs", {{"Host", "evil.example"}, kRightLogin}, 200, ""},
      {"POST",
       "/v1/api/overpass/init",
       {{"Origin", "http://evil.example"}, kRightLogin},
       403,
       "{\"error\":\"Cross-origin request refused\"}\n"},
      {"POST",
       "/v1/api/overpass/init",
       {{"Origin", "http://evil.example"}},
       403,
       "{\"error\":\"Cross-origin request refused\"}\n"},
      // Wrong and malformed credentials: six failures, fewer than are
      // answered at once.
      {"GET", "/v1/api/overpass/logs", {Authorization("admin:pa:ss")}, 401, api_refusal},
      {"GET", "/v1/api/overpass/logs", {Authorization(kPassword)}, 401, api_refusal},
      {"GET", "/v1/api/overpass/logs", {{"Authorization", "Basic YWRtaW46!"}}, 401, api_refusal},
      {"GET", "/v1/api/overpass/logs", {Authorization("admin\xff:x\xfe")}, 401, api_refusal},
      {"GET",
       "/v1/api/overpass/logs",
       {Authorization("admin:" + std::string(40 << 10, 'x'))},
       401,
       api_refusal},
      {"GET", "/", {Authorization(std::string(kPassword) + ":admin")}, 401, plain_refusal},
  };
  for (const Case& c : cases) {
    FetchResult r = Fetch(service.port(), c.method, c.target, "", c.headers);
    std::string what = std::string(c.method) + " " + c.target + " " +
                       (c.headers.empty() ? "" : c.headers[0].second.substr(0, 40));
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"MapKeeper\", charset=\"UTF-8\"");
    }
  }
  EXPECT_NE(service.Log().find(" Login failed from 127.0.0.1 as \"admin\"\n"), std::string::npos)
      << service.Log();
  // Neither the password nor any part of it reaches the log.
  for (const char* part : {"pa:ss", "w\xc3\xb6rd", "ss w", "\"pa\""}) {
    EXPECT_EQ(service.Log().find(part), std::string::npos) << service.Log();
  }
}

TEST(Service, ReadsThePasswordFromAFile) {
  TempDir secrets;
  const std::string file = secrets.Write("password", std::string(kPassword) + "\r\n");
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD_FILE", file}}});
  EXPECT_EQ(Fetch(service.port(), "GET", "/", "", {kRightLogin}).status, 200);
  EXPECT_EQ(
      Fetch(service.port(), "GET", "/", "", {Authorization("admin:pa:ss w\xc3\xb6rd\r")}).status,
      401);
}

TEST(Service, RefusesToStartWithHalfALogin) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  const Case cases[] = {
      {{{"AUTH_USER", "admin"}}, "AUTH_USER is set without AUTH_PASSWORD or AUTH_PASSWORD_FILE"},
      {{{"AUTH_PASSWORD", kPassword}}, "AUTH_PASSWORD is set without AUTH_USER"},
      {{{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}, {"AUTH_PASSWORD_FILE", "/dev/null"}},
       "AUTH_PASSWORD and AUTH_PASSWORD_FILE are both set: set only one"},
      {{{"AUTH_USER", "admin"}, {"AUTH_PASSWORD_FILE", "/nonexistent/secret"}},
       "AUTH_PASSWORD_FILE: open /nonexistent/secret: No such file or directory"},
  };
  for (const Case& c : cases) {
    Service service({.env = c.env, .wait_until_listening = false});
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(30)), 1) << c.message;
    EXPECT_NE(service.Log().find(" " + c.message + "\n"), std::string::npos) << service.Log();
    EXPECT_EQ(service.Log().find("pa:ss"), std::string::npos) << service.Log();
  }
}

TEST(Service, RefusesToStartWithAFreeSpaceMarginThatIsNoNumber) {
  for (const char* margin : {"-1", "1.5", "1G", " 1", "99999999999999999"}) {
    Service service({.env = {{"DOWNLOADS_MIN_FREE_MB", margin}}, .wait_until_listening = false});
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(30)), 1) << margin;
    EXPECT_NE(
        service.Log().find(" Invalid DOWNLOADS_MIN_FREE_MB: not a whole number of megabytes\n"),
        std::string::npos)
        << service.Log();
  }
}

TEST(Service, RepeatedFailedLoginsAreAnsweredLaterButTheRightOneIsNot) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  const auto wrong = Authorization("admin:guess");
  // Ten failures are answered at once, the eleventh after 0.5 s, the
  // twelfth after 1 s...
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {wrong}).status, 401);
  }
  // ...and the thirteenth after 2 s, while the right login is served at once
  // (from another address: this one's logins are refused until then).
  const auto sent = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] {
    return Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {wrong});
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {kRightLogin}).status ==
               429;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(
      Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {kRightLogin}, "127.0.0.2").status,
      200);
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(held.get().status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
}

// Many connections of one address make one guess at a time: while the
// answer to its failure is held back, every other login from it is refused
// at once, the right one included, and other addresses are served.
TEST(Service, OneHeldBackFailedLoginPerAddress) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  const auto wrong = Authorization("admin:guess");
  // Ten failures are answered at once, the next three after 0.5, 1 and 2 s...
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {wrong}).status, 401);
  }
  // ...and the fourteenth after 4 s.
  RawConnection held(service.port());
  const std::string guess =
      "GET / HTTP/1.1\r\nHost: localhost\r\n" + wrong.first + ": " + wrong.second + "\r\n\r\n";
  auto fourteenth = std::async(std::launch::async, [&] { return held.Request(guess); });
  // ...and meanwhile (once it is counted) the others are refused at once.
  FetchResult refused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        refused = Fetch(service.port(), "GET", "/v1/api/overpass/logs", "", {kRightLogin});
        return refused.status == 429;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(refused.body, "{\"error\":\"Too many failed logins: try again later\"}\n");
  const std::string retry = refused.Header("Retry-After");
  EXPECT_TRUE(retry >= "1" && retry <= "4" && retry.size() == 1) << retry;
  EXPECT_EQ(Fetch(service.port(), "GET", "/", "", {wrong}).body,
            "Too many failed logins: try again later\n");
  EXPECT_EQ(Fetch(service.port(), "GET", "/", "", {kRightLogin}, "127.0.0.2").status, 200);
  EXPECT_TRUE(fourteenth.get().starts_with("HTTP/1.1 401 "));
}

// A held-back answer keeps no place once its client has gone: the
// connection is closed unanswered, and another takes its place.
TEST(Service, AHeldBackAnswerGivesUpItsPlaceWhenTheClientCloses) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  const int kPerClient = 64;  // ServerLimits::max_connections_per_client
  const std::string logged_in = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + kRightLogin.first +
                                ": " + kRightLogin.second + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kPerClient - 1; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  RawConnection guessing(service.port(), "127.0.0.2");
  const auto wrong = Authorization("admin:guess");
  const std::string guess =
      "GET / HTTP/1.1\r\nHost: localhost\r\n" + wrong.first + ": " + wrong.second + "\r\n\r\n";
  // Ten failures are answered at once, the next two after 0.5 and 1 s...
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(guessing.Request(guess).starts_with("HTTP/1.1 401 ")) << i;
  }
  // ...and the thirteenth is held back for 2 s, long enough for the server
  // to see on a loaded machine that its client went away meanwhile.
  EXPECT_EQ(guessing.Exchange(guess, /*then_close_sending=*/true), "");
  // The open path needs no login, so no failure held back refuses it.
  RawConnection next(service.port(), "127.0.0.2");
  EXPECT_TRUE(next.Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Service, PathsOutsideTheApi) {
  Service service;
  struct Case {
    const char* target;
    int status;
    const char* location;
    const char* body;
  };
  const Case cases[] = {
      {"/index.html", 301, "./", ""},
      {"/index.html?lang=en", 301, "./?lang=en", ""},
      {"/favicon.ico", 404, nullptr, "404 page not found\n"},
      {"/v1/api/missing", 404, nullptr, "404 page not found\n"},
      {"/v1/api/overpass/status/", 404, nullptr, "404 page not found\n"},
      {"/v1/api//overpass/logs", 301, "/v1/api/overpass/logs", nullptr},
      {"/v1/api/overpass/./logs?x=1", 301, "/v1/api/overpass/logs?x=1", nullptr},
      {"/v1/api/%2E%2E/api/overpass/logs", 301, "/v1/api/overpass/logs", nullptr},
  };
  for (const Case& c : cases) {
    FetchResult r = Fetch(service.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
}

TEST(Service, OperationsCheckTheirMethodExactly) {
  Service service;
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "/v1/api/overpass/status"}, {"HEAD", "/v1/api/overpass/status"},
      {"get", "/v1/api/overpass/logs"},    {"OPTIONS", "/v1/api/overpass/logs"},
      {"GET", "/v1/api/overpass/init"},    {"BREW", "/v1/api/overpass/init"},
  };
  for (const auto& [method, target] : cases) {
    FetchResult r = Fetch(service.port(), method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "Method not allowed\n") << method;
  }
}

TEST(Service, OverpassEndpoints) {
  FakeHttpServer overpass([](const FakeRequest&) {
    return FakeReply{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = kOverpassAnswer};
  });
  Service service({.env = {{"OVERPASS_API_URL", overpass.url()}}});
  std::filesystem::create_directories(service.dir().Join("db/idx"));
  service.dir().Write("db/idx/nodes.bin", std::string(2048, 'x'));
  service.dir().Write("db/update.log", "first\nsecond <&>\n");

  FetchResult status = Fetch(service.port(), "GET", "/v1/api/overpass/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      status.body, m,
      std::regex(R"re(\{"healthy":true,"data_timestamp":"2024-06-12T20:21:00Z",)re"
                 R"re("db_size":"([^"]+)","status":"running",)re"
                 R"re("last_checked":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\n)re")))
      << status.body;
  EXPECT_EQ(m[1].str(), "2.02 KB");  // 2048 bytes plus the log file
  ASSERT_EQ(overpass.requests().size(), 1u);
  EXPECT_EQ(overpass.requests()[0].target, "/api/interpreter?data=[out:json];node(1);out;");

  FetchResult logs = Fetch(service.port(), "GET", "/v1/api/overpass/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, R"({"logs":["first","second \u003c\u0026\u003e",""]})"
                       "\n");

  FetchResult init = Fetch(service.port(), "POST", "/v1/api/overpass/init");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(
      init.body,
      R"({"message":"Overpass initialization is managed by the overpass-api container. It will )"
      R"(auto-init when OVERPASS_MODE=init and /db is empty.","status":"ok"})"
      "\n");
}

TEST(Service, OverpassDownShowsWaitingOrStarting) {
  Service service;  // the Overpass address is a closed port
  FetchResult empty = Fetch(service.port(), "GET", "/v1/api/overpass/status");
  EXPECT_NE(
      empty.body.find(
          R"("healthy":false,"data_timestamp":"","db_size":"0 B","status":"waiting_for_data")"),
      std::string::npos)
      << empty.body;
  service.dir().Write("db/nodes.map", "x");
  FetchResult starting = Fetch(service.port(), "GET", "/v1/api/overpass/status");
  EXPECT_NE(starting.body.find(R"("status":"starting")"), std::string::npos) << starting.body;
  FetchResult logs = Fetch(service.port(), "GET", "/v1/api/overpass/logs");
  EXPECT_EQ(logs.body, R"({"logs":["No logs available yet. Overpass may still be initializing."]})"
                       "\n");
}

TEST(Service, UnreadableSubdirectoryMakesTheSizeUnknown) {
  Service service({.without_file_access_override = true});
  service.dir().Write("db/ok/file", "x");
  std::filesystem::create_directories(service.dir().Join("db/locked"));
  service.dir().Write("db/locked/file", "x");
  chmod(service.dir().Join("db/locked").c_str(), 0);
  FetchResult r = Fetch(service.port(), "GET", "/v1/api/overpass/status");
  EXPECT_NE(r.body.find(R"("db_size":"unknown")"), std::string::npos) << r.body;
}

TEST(Service, LogsItsStartAndFailsOnAPortInUse) {
  Service first;
  ChildProcess::Options options;
  options.argv = {ServiceBinary()};
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  options.env = {{"LISTEN_ADDR", address},
                 {"ARIA2_RPC_URL", "ws://127.0.0.1:1/jsonrpc"},
                 {"OVERPASS_DB_PATH", first.dir().Join("db")}};
  options.stderr_path = first.dir().Join("second.log");
  ChildProcess second(options);
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 1);

  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The aria2 connection task may log before this line, never a request.
  EXPECT_TRUE(std::regex_search(
      first.Log(), std::regex("(^|\n)" + stamp + "Manager starting on " + address + "\n")))
      << first.Log();
  // Its aria2 connection task may log around this line until the process ends.
  std::string log = ReadWholeFile(first.dir().Join("second.log"));
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + "Server failed: listen tcp " +
                                                address + ": bind: Address already in use\n")))
      << log;
}

TEST(Service, RefusesASupervisordUrlItCannotReadWithoutQuotingIt) {
  for (const char* url :
       {"admin:s3cret@127.0.0.1:9001/RPC2", "http://admin:pa/ss#s3cret@127.0.0.1:9001/RPC2"}) {
    Service service({.env = {{"SUPERVISORD_URL", url}}, .wait_until_listening = false});
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(30)), 1) << url;
    EXPECT_NE(service.Log().find("Invalid SUPERVISORD_URL: URL"), std::string::npos)
        << service.Log();
    EXPECT_EQ(service.Log().find("s3cret"), std::string::npos) << service.Log();
  }
}

TEST(Service, SpeaksHttpOneOne) {
  Service service;
  // Not HTTP: 400, then the connection is closed.
  std::string garbage = RawExchange(service.port(), "hello there\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 Bad Request\r\n")) << garbage;

  // Two requests on one kept-alive connection, the second one chunked.
  std::string two = RawExchange(service.port(),
                                "GET /v1/api/overpass/logs HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "POST /v1/api/overpass/init HTTP/1.1\r\nHost: localhost\r\n"
                                "Transfer-Encoding: chunked\r\n"
                                "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1 200 OK"), 0u) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK", 10), std::string::npos) << two;
  EXPECT_NE(two.find(R"("status":"ok")"), std::string::npos) << two;

  // A body over the limit is refused before it is read.
  std::string big = RawExchange(
      service.port(),
      "POST /v1/api/overpass/init HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big;

  // HTTP/1.1 without a Host header is malformed.
  std::string hostless = RawExchange(service.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(hostless.starts_with("HTTP/1.1 400 ")) << hostless;
}

TEST(Service, AnswersOnceWhenItCannotTellWhereABodyEnds) {
  Service service;
  // Read as the body by a proxy that takes Content-Length or decodes the
  // encodings, but as the next request by a server that takes neither.
  const std::string smuggled = "GET /v1/api/overpass/logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string headers[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: \r\n",
      "Transfer-Encoding: gzip\r\n" + length,
      "Transfer-Encoding: chunked\r\n" + length,
      length + "Transfer-Encoding: chunked\r\n",
      length + "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const std::string& h : headers) {
    std::string reply =
        RawExchange(service.port(), "POST /v1/api/overpass/init HTTP/1.1\r\nHost: localhost\r\n" +
                                        h + "\r\n" + smuggled);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << h << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << h << reply;  // then closed
  }
  std::string reply = RawExchange(service.port(),
                                  "POST /v1/api/overpass/init HTTP/1.1\r\nHost: localhost\r\n"
                                  "Transfer-Encoding: gzip\r\n\r\n");
  EXPECT_NE(reply.find("\r\n\r\n400 Bad Request: unsupported Transfer-Encoding"), std::string::npos)
      << reply;
}

TEST(Service, BodiesAreCappedAt64KiB) {
  Service service;
  FetchResult at_limit =
      Fetch(service.port(), "POST", "/v1/api/overpass/init", std::string(64 << 10, 'x'));
  EXPECT_EQ(at_limit.status, 200);

  // One byte more is refused before it is read, whether its length is told
  // at once or chunk by chunk.
  const std::string head = "POST /v1/api/overpass/init HTTP/1.1\r\nHost: localhost\r\n";
  const std::string over[] = {
      head + "Content-Length: 65537\r\n\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\n10001\r\n",
      head + "Transfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'x') +
          "\r\n8001\r\n",
  };
  for (const std::string& request : over) {
    std::string reply = RawExchange(service.port(), request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << request.substr(0, 120) << reply;
  }
}

TEST(Service, ClosesConnectionsBeyondItsLimit) {
  Service service;
  const int kLimit = 512;     // ServerLimits::max_connections
  const int kPerClient = 64;  // ServerLimits::max_connections_per_client
  const std::string request =
      "GET /v1/api/overpass/logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Every client at its own limit, so that the total is what refuses.
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kLimit; ++i) {
    open.push_back(std::make_unique<RawConnection>(
        service.port(), "127.0.1." + std::to_string(1 + i / kPerClient)));
  }
  // Connections are accepted in turn: this one is past the limit, closed
  // unanswered, and logged.
  EXPECT_EQ(RawConnection(service.port(), "127.0.2.1").Exchange(request), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return service.Log().find("Connection limit of 512 reached: refused 1\n") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << service.Log();
  // The last one within the limit is served.
  EXPECT_TRUE(open.back()->Exchange(request).starts_with("HTTP/1.1 200 OK\r\n"));

  // Once connections close, new ones are served again.
  open.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        try {
          return Fetch(service.port(), "GET", "/v1/api/overpass/logs").status == 200;
        } catch (const std::runtime_error&) {
          return false;  // still refused
        }
      },
      std::chrono::seconds(20)));
}

// One client holding every connection it may leaves the others served.
TEST(Service, OneClientHoldsOnlyItsShareOfConnections) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  const int kPerClient = 64;  // ServerLimits::max_connections_per_client
  const std::string logged_in = "GET /v1/api/overpass/logs HTTP/1.1\r\nHost: localhost\r\n" +
                                kRightLogin.first + ": " + kRightLogin.second + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kPerClient; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  EXPECT_EQ(RawConnection(service.port(), "127.0.0.2").Exchange(logged_in), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return service.Log().find(
                   "Connection limit of 64 per client reached: refused 1, the "
                   "last from 127.0.0.2\n") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << service.Log();
  EXPECT_EQ(Fetch(service.port(), "GET", "/healthz", "", {}, "127.0.0.3").status, 200);
  EXPECT_EQ(Fetch(service.port(), "GET", "/", "", {kRightLogin}, "127.0.0.3").status, 200);
  // The client's own connections are still served.
  EXPECT_TRUE(held.front()->Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A connection kept open after a request without the login (the health
// check) is closed after a few seconds; one whose client logged in stays.
TEST(Service, OnlyALoggedInClientKeepsAnIdleConnection) {
  Service service({.env = {{"AUTH_USER", "admin"}, {"AUTH_PASSWORD", kPassword}}});
  RawConnection health(service.port());
  RawConnection console(service.port());
  // The console goes idle first: once the health check's connection is
  // closed, the console's has been idle longer, however slowly either ran.
  const std::string logged_in = "GET / HTTP/1.1\r\nHost: localhost\r\n" + kRightLogin.first + ": " +
                                kRightLogin.second + "\r\n\r\n";
  ASSERT_TRUE(console.Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(health.Request("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(health.ClosedByServerWithin(std::chrono::seconds(60)));
  EXPECT_TRUE(console.Request(logged_in).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Service, ASlowOperationDoesNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeHttpServer overpass([&](const FakeRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return FakeReply{.body = kOverpassAnswer};
  });
  Service service({.env = {{"OVERPASS_API_URL", overpass.url()}}});

  // The status probe waits on the Overpass server until released...
  auto slow = std::async(std::launch::async,
                         [&] { return Fetch(service.port(), "GET", "/v1/api/overpass/status"); });
  ASSERT_TRUE(WaitUntil([&] { return overpass.requests().size() == 1; }, std::chrono::seconds(20)));
  // ...while other requests are answered meanwhile.
  EXPECT_EQ(Fetch(service.port(), "GET", "/v1/api/overpass/logs").status, 200);
  EXPECT_EQ(Fetch(service.port(), "GET", "/").status, 200);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
}  // namespace mapkeeper::testing
