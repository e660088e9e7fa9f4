// The Overpass API on the service's port, end to end: the real binary in
// front of a scripted Overpass API, asked as the Overpass API's clients ask.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "support/fake_http_server.h"
#include "support/http_fetch.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Has the four punctuation marks that a URL path carries unescaped, - _ . and ~, so the key stands
// in a target as it is written in the keys file.
constexpr char kKey[] = "Kq3v-9xZ_2m.Lw7~Rt5p";
constexpr char kKeyNeeded[] =
    "Forbidden: queries are answered only under a key's base URL, /k/KEY/api/\n";
constexpr char kNotFound[] = "404 page not found\n";

// "bytes" bytes of every value in turn, so that no byte is special.
std::string BinaryBody(size_t bytes) {
  std::string body(bytes, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once: 0, 7, 14, and on
  // past the wrap, where i = 37 gives 259 % 256 = 3. NUL, CR and LF are thus all in the body.
  for (size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(i * 7 % 256);
  return body;
}

// A field of the service's /proc status, in kB.
int64_t ProcStatusKb(pid_t pid, const std::string& field) {
  // A process that is gone has no such file; the stream then yields no line and the result is -1,
  // the same as for a field that is not there.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:   5120 kB" the text after the colon goes to stoll, which skips the blanks and
    // stops at " kB", giving 5120. The colon in the prefix keeps a longer field name from
    // matching.
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// A plain socket to the service, for reading an answer at the pace of a
// slow client.
class SlowClient {
 public:
  // The options are set before connect because TCP settles its window scaling in the handshake; a
  // small buffer set later would not hold the sender back in the same way.
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 << 10;  // the kernel's buffer holds little of the answer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Bounds each recv to 60 s, so a service that stops sending fails the test instead of hanging
    // it.
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  // Closing is also how a test plays a client that leaves: the object's scope ends and the service
  // sees the connection go.
  ~SlowClient() { ::close(fd_); }

  void Send(const std::string& bytes) {
    // One send call must take everything; a partial send counts as a failure. The requests sent
    // here are single short heads, so no loop is needed.
    if (::send(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot send");
    }
  }

  // Up to "max" bytes; "" at the end of the stream.
  std::string Receive(size_t max) {
    std::string data(max, '\0');
    ssize_t n = ::recv(fd_, data.data(), max, 0);
    // recv gives 0 at the end of the stream and -1 on an error or after the 60 s limit; both
    // become "", so a caller that still expects bytes must treat "" as a failure.
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }

 private:
  int fd_ = -1;
};

// The service with its Overpass API pointed at "overpass".
Service GatewayTo(const FakeHttpServer& overpass,
                  std::map<std::string, std::optional<std::string>> env = {}) {
  // Set last, on the by-value copy, so it replaces an OVERPASS_API_URL that the caller may have
  // put in "env".
  env["OVERPASS_API_URL"] = overpass.url();
  return Service({.env = std::move(env)});
}

// Takes the whole "user:password" pair, as HTTP's Basic scheme encodes it with the colon inside.
std::string BasicAuth(const std::string& pair) { return "Basic " + EncodeBase64(pair); }

//------------------------------------------------------------------------------
// The answer, as the Overpass API sent it

TEST(Query, PassesTheAnswerThroughByteForByte) {
  const std::string binary = BinaryBody(300000);
  struct Case {
    const char* what;
    // What the fake server sends, given either as fields or as raw bytes. The expected status and
    // body are listed apart from it, since the client may see another framing than the raw bytes
    // had.
    FakeReply upstream;
    int status;
    std::string body;
    Headers headers;  // passed as sent
  };
  // The last two cases have no Content-Length. The chunked one carries 5 and 6 bytes, joined to
  // "<osm></osm>"; the HTTP/1.0 one ends only with its connection. Both must reach the client
  // chunked, because the length is not known when the head goes out.
  const std::vector<Case> cases = {
      {"binary, with CORS",
       {.status = 200,
        .headers = {{"Content-Type", "application/octet-stream"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"X-Custom", "kept"},
                    {"Server", "nginx"},
                    {"Keep-Alive", "timeout=5"}},
        .body = binary},
       200,
       binary,
       {{"Content-Type", "application/octet-stream"},
        {"Access-Control-Allow-Origin", "*"},
        {"X-Custom", "kept"},
        {"Server", "nginx"},
        {"Content-Length", std::to_string(binary.size())}}},
      {"a query's error page",
       {.status = 400,
        .headers = {{"Content-Type", "text/html; charset=utf-8"}},
        .body = "<html><p><strong>Error</strong>: line 1: parse error</p></html>\n"},
       400,
       "<html><p><strong>Error</strong>: line 1: parse error</p></html>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"the web server's gateway error",
       {.status = 504, .headers = {{"Content-Type", "text/html"}}, .body = "<html>504</html>"},
       504,
       "<html>504</html>",
       {{"Content-Type", "text/html"}}},
      {"chunked",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/osm3s+xml\r\n"
               "Transfer-Encoding: chunked\r\n\r\n5\r\n<osm>\r\n6\r\n</osm>\r\n0\r\n\r\n"},
       200,
       "<osm></osm>",
       {{"Content-Type", "application/osm3s+xml"}, {"Transfer-Encoding", "chunked"}}},
      {"up to the close",
       {.raw = "HTTP/1.0 200 OK\r\nContent-Type: text/csv\r\n\r\n@id\n1\n"},
       200,
       "@id\n1\n",
       {{"Content-Type", "text/csv"}, {"Transfer-Encoding", "chunked"}}},
  };
  for (const Case& c : cases) {
    // Declared before the service, so it is destroyed after it and the upstream outlives the
    // service in each round. The handler refers to "c", which stays in place in "cases" meanwhile.
    FakeHttpServer overpass([&](const FakeRequest&) { return c.upstream; });
    Service service = GatewayTo(overpass);
    FetchResult r = Fetch(service.port(), "GET", "/api/interpreter?data=node(1);out;");
    EXPECT_EQ(r.status, c.status) << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 300000 binary bytes.
    EXPECT_TRUE(r.body == c.body) << c.what << ": " << r.body.size() << " bytes";
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << c.what;
    // Keep-Alive speaks of one connection only, here the one between the service and the Overpass
    // API, so it must not be passed on. The first case is the one that sends it.
    EXPECT_FALSE(r.HasHeader("Keep-Alive")) << c.what;
  }
}

// Each case gets its own server and service, sends one request and then compares what the client
// received with what the fake server recorded.
TEST(Query, ForwardsRequestsAsTheOverpassApiTakesThem) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    Headers headers;
    std::string upstream_target;
  };
  // The unescaped form of the query. The first two cases send it percent-encoded, and the escapes
  // must arrive upstream as they were sent, neither decoded nor encoded anew.
  const std::string query = "[out:json];node(1);out;";
  const std::vector<Case> cases = {
      {"GET",
       "/api/interpreter?data=%5Bout%3Ajson%5D%3Bnode(1)%3Bout%3B",
       "",
       {},
       "/api/interpreter?data=%5Bout%3Ajson%5D%3Bnode(1)%3Bout%3B"},
      {"POST",
       "/api/interpreter",
       "data=%5Bout%3Ajson%5D%3Bnode(1)%3Bout%3B",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "/api/interpreter"},
      {"POST", "/api/interpreter", query, {}, "/api/interpreter"},
      // A browser-based tool on another origin: its preflight, then its query.
      {"OPTIONS",
       "/api/interpreter",
       "",
       {{"Origin", "https://tool.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       "/api/interpreter"},
      {"POST",
       "/api/interpreter",
       query,
       {{"Origin", "https://tool.example"}, {"Content-Type", "text/plain;charset=UTF-8"}},
       "/api/interpreter"},
      {"GET", "/api/status", "", {}, "/api/status"},
      {"GET", "/api/timestamp", "", {}, "/api/timestamp"},
      {"GET", "/api/kill_my_queries", "", {}, "/api/kill_my_queries"},
      {"HEAD", "/api/timestamp", "", {}, "/api/timestamp"},
  };
  for (const Case& c : cases) {
    // The answer names the method that arrived, so a method changed on the way shows in the body
    // as well as in the recorded request.
    FakeHttpServer overpass([](const FakeRequest& r) {
      return FakeReply{.headers = {{"Content-Type", "text/plain"},
                                   {"Access-Control-Allow-Origin", "*"},
                                   {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}},
                       .body = r.method + " answered"};
    });
    Service service = GatewayTo(overpass);
    std::string what = std::string(c.method) + " " + c.target;
    FetchResult r = Fetch(service.port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 200) << what;
    // An answer to HEAD has no body, whatever the handler returned. The std::string on one side
    // makes this a comparison of text, not of pointers.
    EXPECT_EQ(r.body, c.method == std::string("HEAD") ? "" : std::string(c.method) + " answered")
        << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
    std::vector<FakeRequest> asked = overpass.requests();
    // Exactly one request: the preflight is forwarded too, not answered by the service itself, and
    // nothing is sent twice. It is an ASSERT because the lines below index asked[0].
    ASSERT_EQ(asked.size(), 1u) << what;
    EXPECT_EQ(asked[0].method, c.method) << what;
    EXPECT_EQ(asked[0].target, c.upstream_target) << what;
    EXPECT_EQ(asked[0].body, c.body) << what;
    // The forwarded Host is the upstream's own address and port, not the one under which the
    // client reached the service.
    EXPECT_EQ(asked[0].headers["host"], "127.0.0.1:" + std::to_string(overpass.port())) << what;
    for (const auto& [name, value] : c.headers) {
      std::string lower = name;
      // The recorded headers are looked up by lower-case name, so "Content-Type" becomes
      // "content-type" first. The cast is needed because tolower is undefined for a negative char.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(asked[0].headers[lower], value) << what << " " << name;
    }
  }
}

// A query may bring a body as large as the Overpass API's web server takes
// (a long list of ids, a detailed polygon); the console's requests may not.
TEST(Query, TakesALargerBodyThanTheConsolesRequests) {
  // Answers with the number of body bytes that arrived, so the client's answer alone proves that
  // nothing was lost.
  FakeHttpServer overpass(
      [](const FakeRequest& r) { return FakeReply{.body = std::to_string(r.body.size())}; });
  Service service = GatewayTo(overpass);
  // 900 << 10 is 921600 bytes: below the 1048576 that a query may bring and far above the 65536 of
  // the console's requests.
  const std::string large(900 << 10, 'x');
  FetchResult taken = Fetch(service.port(), "POST", "/api/interpreter", large);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, std::to_string(large.size()));

  // Two chunks of 4 and 5 bytes make "node(1);\n", 9 bytes. The fake server must see them as one
  // body with Content-Length 9, so the service has to gather the whole body before it forwards the
  // request.
  std::string chunked = RawExchange(service.port(),
                                    "POST /api/interpreter HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                    "4\r\nnode\r\n5\r\n(1);\n\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.ends_with("\r\n\r\n9")) << chunked;
  ASSERT_EQ(overpass.requests().size(), 2u);
  EXPECT_EQ(overpass.requests()[1].body, "node(1);\n");
  EXPECT_EQ(overpass.requests()[1].headers["content-length"], "9");

  // Beyond the limits, refused before the body is read.
  for (const char* target : {"/api/interpreter", "/v1/api/regions"}) {
    // Each length is one byte over its limit: 1048576 + 1 for a query, 65536 + 1 for the console.
    std::string length = target == std::string("/api/interpreter") ? "1048577" : "65537";
    std::string refused = RawExchange(service.port(), std::string("POST ") + target +
                                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                          "Content-Length: " +
                                                          length + "\r\n\r\n");
    // The request announces a body but sends none, so a 413 here can rest only on the
    // Content-Length header.
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << target << ": " << refused;
  }
  // Still the two requests from above: the refused ones did not get through to the Overpass API.
  EXPECT_EQ(overpass.requests().size(), 2u);
}

//------------------------------------------------------------------------------
// What is refused

TEST(Query, RefusesOtherPathsAndMethodsWithoutAskingTheOverpassApi) {
  // One server for all the cases, so that a single look at its requests after the loop covers
  // every one of them.
  FakeHttpServer overpass([](const FakeRequest&) { return FakeReply{.body = "answered"}; });
  Service service = GatewayTo(overpass);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The paths vary a valid one by a trailing or doubled slash, dot segments, plain or escaped, and
  // an escaped slash. None may be tidied up into a path that exists, neither a query's nor the
  // console's under /v1.
  const Case cases[] = {
      {"GET", "/api/", 404, kNotFound},
      {"GET", "/api", 404, kNotFound},
      {"GET", "/api/interpreter/", 404, kNotFound},
      {"GET", "/api/inter%2Fpreter", 404, kNotFound},
      {"GET", "/api/..%2Fv1%2Fapi%2Fstatus", 404, kNotFound},
      {"GET", "/api/%2E%2E/v1/api/status", 404, kNotFound},
      {"GET", "/api/../v1/api/status", 404, kNotFound},
      {"GET", "/api/./interpreter", 404, kNotFound},
      {"GET", "/api//interpreter", 404, kNotFound},
      {"GET", "/api/a.b", 404, kNotFound},
      {"GET", "/v1/../api/interpreter", 404, kNotFound},
      {"GET", "/k/0123456789abcdef/api/interpreter", 404, kNotFound},  // no keys file
      {"PUT", "/api/interpreter", 405, "Method not allowed\n"},
      {"DELETE", "/api/interpreter", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    FetchResult r = Fetch(service.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    // A redirect to the tidied path would be an answer too, so its absence is checked apart from
    // the status.
    EXPECT_FALSE(r.HasHeader("Location")) << what;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
    // HTTP requires a 405 to list the methods that the resource does take.
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD, POST, OPTIONS") << what;
    }
  }
  EXPECT_TRUE(overpass.requests().empty());
}

TEST(Query, AnswersOnlyUnderAKeysBaseUrlAndNeverShowsTheKey) {
  FakeHttpServer overpass([](const FakeRequest&) { return FakeReply{.body = "answered"}; });
  TempDir dir;
  // The file holds a comment line, then a key and a name set apart by blanks. The name stands for
  // the key in the log and is no key itself, as the /k/alice case checks.
  const std::string keys = dir.Write("keys", std::string("# the team\n") + kKey + "  alice\n");
  Service service = GatewayTo(overpass, {{"QUERY_KEYS_FILE", keys}});
  const std::string base = std::string("/k/") + kKey + "/api/";
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The unknown key differs from the real one in its last character only, q for p, so a comparison
  // of a prefix would let it in. With a keys file set, the plain /api/ paths answer 403 even for
  // targets that would otherwise be served.
  const std::vector<Case> cases = {
      {"/api/interpreter?data=node(1);out;", 403, kKeyNeeded},
      {"/api/status", 403, kKeyNeeded},
      {"/k/Kq3v-9xZ_2m.Lw7~Rt5q/api/interpreter", 403, "Forbidden: unknown key\n"},
      {"/k/alice/api/interpreter", 403, "Forbidden: unknown key\n"},
      {base + "interpreter?data=node(1);out;", 200, "answered"},
      {base + "status", 200, "answered"},
      // No redirect echoes the key.
      {std::string("/k/") + kKey + "/./api/status", 404, kNotFound},
      {std::string("/x/../k/") + kKey + "/api/status", 404, kNotFound},
      {base + "a.b", 404, kNotFound},
  };
  for (const Case& c : cases) {
    FetchResult r = Fetch(service.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Looks through every header of every answer, the refusals included. The bodies need no such
    // search, since each is compared whole.
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find(kKey), std::string::npos) << c.target << " " << name;
    }
  }
  std::vector<FakeRequest> asked = overpass.requests();
  // Of the nine cases only the two with status 200 are forwarded, in the order asked. The /k/KEY
  // prefix is taken off first, so the Overpass API does not learn the key.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/interpreter?data=node(1);out;");
  EXPECT_EQ(asked[1].target, "/api/status");
  // The log line may be written after the client has its answer, hence the wait instead of a
  // single look.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return service.Log().find("Query status from 127.0.0.1 with key alice: 200") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << service.Log();
  // Comes after the wait, so that the log already holds the line of a query made with the key,
  // where the key would show if it were logged.
  EXPECT_EQ(service.Log().find(kKey), std::string::npos) << service.Log();
}

TEST(Query, RefusesToStartWithSettingsItCannotServe) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  // Each message names the setting at fault. "0" is a number out of range and "1h" is no plain
  // number, yet both get the same text, which states the range: 1 to 604800 seconds, or 7 days.
  const std::vector<Case> cases = {
      {{{"QUERY_KEYS_FILE", "/nonexistent/keys"}},
       "QUERY_KEYS_FILE: open /nonexistent/keys: No such file or directory"},
      {{{"QUERY_MAX_SECONDS", "0"}},
       "Invalid QUERY_MAX_SECONDS: not a whole number of seconds from 1 to 604800"},
      {{{"QUERY_MAX_SECONDS", "1h"}},
       "Invalid QUERY_MAX_SECONDS: not a whole number of seconds from 1 to 604800"},
      {{{"QUERY_LOGIN_REQUIRED", "yes"}}, "Invalid QUERY_LOGIN_REQUIRED: not true or false"},
      {{{"OVERPASS_API_URL", "https://overpass.example"}},
       "Invalid OVERPASS_API_URL: the queries need an http URL with a host and an optional path"},
  };
  for (const Case& c : cases) {
    // These processes are to exit without ever listening, so waiting for the port would not end
    // well.
    Service service({.env = c.env, .wait_until_listening = false});
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(30)), 1) << c.error;
    // The added newline pins the end of the message: nothing may follow it on its line.
    EXPECT_NE(service.Log().find(c.error + "\n"), std::string::npos) << service.Log();
  }
}

//------------------------------------------------------------------------------
// Who may ask

TEST(Query, OpenBesideTheConsolesLoginUnlessItIsAskedFor) {
  FakeHttpServer overpass([](const FakeRequest&) { return FakeReply{.body = "answered"}; });
  // Shared by both services, so the only difference between them is QUERY_LOGIN_REQUIRED.
  const std::map<std::string, std::optional<std::string>> login = {{"AUTH_USER", "admin"},
                                                                   {"AUTH_PASSWORD", "secret"}};
  Service open = GatewayTo(overpass, login);
  EXPECT_EQ(Fetch(open.port(), "GET", "/api/status").status, 200);
  // Shows that the login is in force on this very service, so the 200 above means that queries are
  // exempt from it and not that it is off.
  EXPECT_EQ(Fetch(open.port(), "GET", "/v1/api/overpass/logs").status, 401);

  auto closed_env = login;
  closed_env["QUERY_LOGIN_REQUIRED"] = "true";
  Service closed = GatewayTo(overpass, closed_env);
  FetchResult refused = Fetch(closed.port(), "GET", "/api/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.HasHeader("WWW-Authenticate"));
  FetchResult allowed = Fetch(closed.port(), "GET", "/api/status", "",
                              {{"Authorization", BasicAuth("admin:secret")}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "answered");
  // The console's login is not the Overpass API's.
  for (const FakeRequest& asked : overpass.requests()) {
    // Covers the requests from both services. The one that matters came through "closed", whose
    // client did send an Authorization header; the service must use it and then drop it.
    EXPECT_EQ(asked.headers.count("authorization"), 0u);
  }
}

TEST(Query, QueriesFromOtherOriginsPassWhereTheConsoleRefusesThem) {
  FakeHttpServer overpass([](const FakeRequest&) {
    return FakeReply{.headers = {{"Access-Control-Allow-Origin", "*"}}, .body = "answered"};
  });
  Service service = GatewayTo(overpass, {{"PUBLIC_URL", "https://maps.example.org"}});
  // The Host matches PUBLIC_URL while the Origin does not, so a refusal can come only from the
  // origin check and not from the host check.
  const Headers tool = {{"Host", "maps.example.org"}, {"Origin", "https://tool.example"}};
  FetchResult query = Fetch(service.port(), "POST", "/api/interpreter", "node(1);out;", tool);
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Fetch(service.port(), "POST", "/api/interpreter", "node(1);out;",
                  {{"Host", "maps.example.org"}})
                .status,
            200);
  // The same headers that the query passed with. The console changes things on a POST, so it holds
  // to its own origin.
  FetchResult console = Fetch(service.port(), "POST", "/v1/api/overpass/init", "", tool);
  EXPECT_EQ(console.status, 403);
  EXPECT_EQ(console.body, "{\"error\":\"Cross-origin request refused\"}\n");
  // A name re-pointed here is still refused.
  EXPECT_EQ(Fetch(service.port(), "GET", "/api/status", "", {{"Host", "evil.example"}}).status,
            403);
}

//------------------------------------------------------------------------------
// Streaming and time

TEST(Query, StreamsALargeAnswerToASlowClientInBoundedMemory) {
  // 256 << 20 is 268435456 bytes, four times the growth in memory allowed at the end.
  constexpr size_t kAnswer = 256 << 20;
  FakeHttpServer overpass([&](const FakeRequest&) {
    std::string body(kAnswer, '\0');
    // The period of 251 does not divide any power of two, so a lost or repeated block shows: 65536
    // % 251 is 25, and after one missing 64 KiB block all the values are off by 25.
    for (size_t i = 0; i < kAnswer; ++i) body[i] = static_cast<char>(i % 251);
    return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  });
  Service service = GatewayTo(overpass);
  const pid_t pid = service.process().pid();
  // Resident memory before the query, the base for the growth. The large body lives in the test's
  // own process and does not count here.
  const int64_t before_kb = ProcStatusKb(pid, "VmRSS");

  SlowClient client(service.port());
  client.Send("GET /api/interpreter?data=big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head;
  // Reads byte by byte to stop exactly after the blank line. A larger read could swallow the start
  // of the body, and the positions below count from its first byte.
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = client.Receive(1);
    ASSERT_FALSE(more.empty()) << head;
    head += more;
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kAnswer)), std::string::npos) << head;
  size_t received = 0;
  bool same = true;
  while (received < kAnswer) {
    std::string piece = client.Receive(64 << 10);
    ASSERT_FALSE(piece.empty()) << "cut after " << received << " bytes";
    for (size_t i = 0; i < piece.size() && same; ++i) {
      // The expected value follows from the position in the whole answer, not in the piece, as
      // recv may cut the stream anywhere. After a mismatch the comparing stops but the reading
      // goes on.
      same = piece[i] == static_cast<char>((received + i) % 251);
    }
    received += piece.size();
    // The pace of a slow client, a quarter of what loopback carries at
    // least: nothing is waited for.
    if (received % (1 << 20) < piece.size()) {
      // Runs once for each MiB boundary that a piece crosses: with a piece of 4096 bytes and a
      // total of 1 MiB + 1000, 1000 < 4096 holds. That makes 256 pauses of 8 ms, about 2 s in all.
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  }
  EXPECT_TRUE(same);
  // VmHWM is the highest resident size so far, so a peak between two looks is not missed. In kB,
  // 64 << 10 is 64 MiB; holding the whole answer would add 262144 kB.
  const int64_t peak_kb = ProcStatusKb(pid, "VmHWM");
  EXPECT_LT(peak_kb - before_kb, 64 << 10) << "before " << before_kb << " kB, peak " << peak_kb;
}

TEST(Query, RunsLongerThanTheIdleTimeOut) {
  // Longer than the 5 s a connection without a login may stay idle.
  FakeHttpServer overpass([](const FakeRequest&) {
    // The 6 s of silence exceed the idle limit by a second; a service that applied that limit to a
    // running query would cut it off before the answer.
    return FakeReply{.body = "late but whole", .delay = std::chrono::seconds(6)};
  });
  Service service = GatewayTo(overpass);
  FetchResult r = Fetch(service.port(), "GET", "/api/interpreter?data=[timeout:60];out;");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late but whole");
}

TEST(Query, EndsAQueryAtTheLongestTimeAllowed) {
  // No byte of an answer has come when the second is over, so the service is still free to send a
  // status of its own, the 504.
  FakeHttpServer silent([](const FakeRequest&) { return FakeReply{.hang = true}; });
  Service service = GatewayTo(silent, {{"QUERY_MAX_SECONDS", "1"}});
  FetchResult r = Fetch(service.port(), "GET", "/api/interpreter?data=slow");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "Gateway Timeout: the query ran longer than QUERY_MAX_SECONDS\n");

  // Begun, then cut: the client sees it short, never as whole.
  FakeHttpServer stalled([](const FakeRequest&) {
    // Here the head and 5 of the 100 bytes have gone out before the limit strikes. The status can
    // no longer change, so closing short of the Content-Length is the only sign left for the
    // client.
    return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbegun", .hang = true};
  });
  Service cut = GatewayTo(stalled, {{"QUERY_MAX_SECONDS", "1"}});
  RawConnection connection(cut.port());
  std::string raw = connection.Exchange("GET /api/interpreter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nbegun")) << raw;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Two searches, because the measured time stands between the two parts and differs from
        // run to run.
        return cut.Log().find("Query interpreter from 127.0.0.1: 200, 5 bytes in ") !=
                   std::string::npos &&
               cut.Log().find(", cut short: longer than QUERY_MAX_SECONDS\n") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << cut.Log();
}

//------------------------------------------------------------------------------
// Failures on either side

TEST(Query, TellsWhatWentWrongWithTheOverpassApi) {
  // Nothing listens at the service's default Overpass API address.
  Service unreachable;
  FetchResult r = Fetch(unreachable.port(), "GET", "/api/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Bad Gateway: the Overpass API cannot be reached\n");
  // The service's own error carries the header as well, or a browser would keep the message from a
  // tool on another origin.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The 48 bytes are the body above with its newline, so the log counts what the client got
        // even when the answer is the service's own.
        return unreachable.Log().find("Query status from 127.0.0.1: 502, 48 bytes in ") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << unreachable.Log();
  // The system's reason stands in the log only; the client's body was compared whole above and
  // does not have it.
  EXPECT_NE(unreachable.Log().find(", the Overpass API cannot be reached: Connection refused\n"),
            std::string::npos)
      << unreachable.Log();

  // The connection succeeds but what comes back is no HTTP, which gets a message of its own, apart
  // from that of a failed connection.
  FakeHttpServer garbled([](const FakeRequest&) { return FakeReply{.raw = "not HTTP\r\n\r\n"}; });
  Service no_answer = GatewayTo(garbled);
  FetchResult bad = Fetch(no_answer.port(), "GET", "/api/status");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "Bad Gateway: the Overpass API sent no answer\n");

  FakeHttpServer broken([](const FakeRequest&) {
    // Promises 1000 bytes and sends 9. The client must get the same Content-Length and the same 9
    // bytes, so that it can tell that the answer is incomplete.
    return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"};
  });
  Service cut = GatewayTo(broken);
  std::string raw =
      RawExchange(cut.port(), "GET /api/interpreter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(raw.find("Content-Length: 1000\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nonly this")) << raw;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cut.Log().find(": 200, 9 bytes in ") != std::string::npos &&
               cut.Log().find(", cut short: the Overpass API's answer broke off\n") !=
                   std::string::npos;
      },
      std::chrono::seconds(20)))
      << cut.Log();
}

TEST(Query, EndsTheQueryWhenTheClientGoesAway) {
  FakeHttpServer silent([](const FakeRequest&) { return FakeReply{.hang = true}; });
  Service service = GatewayTo(silent);
  {
    SlowClient client(service.port());
    client.Send("GET /api/interpreter HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The client must stay until the query has reached the Overpass API; if it left earlier, there
    // might be no running query to end.
    ASSERT_TRUE(WaitUntil([&] { return !silent.requests().empty(); }, std::chrono::seconds(20)));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A pattern, since the time taken varies. The upstream stays silent throughout, so the
        // service has to notice the closed connection by itself and not through a failed write of
        // the answer.
        return std::regex_search(service.Log(),
                                 std::regex("Query interpreter from 127\\.0\\.0\\.1: no answer in "
                                            "[0-9.]+ s, the client went away\n"));
      },
      std::chrono::seconds(20)))
      << service.Log();
}

//------------------------------------------------------------------------------
// A real client library

TEST(Query, AnswersDebiansOverpassClientLibrary) {
  // Debian's own Python, whose modules the package installs; another one
  // first on PATH would not see them.
  const std::string python = "/usr/bin/python3";
  // Tries the import alone first, so that a missing module fails with the hint below and not as a
  // puzzling failure of the query.
  ChildProcess probe({.argv = {python, "-c", "import overpy"}});
  ASSERT_EQ(probe.Wait(std::chrono::seconds(60)), 0)
      << "python3-overpy is not installed: this test runs it; scripts/install-deps.sh installs "
         "it (Debian package python3-overpy)";
  // A small real answer of the Overpass API, in its JSON form.
  const std::string answer = R"({
  "version": 0.6,
  "generator": "Overpass API 0.7.62.1 084b4234",
  "osm3s": {
    "timestamp_osm_base": "2024-06-12T20:21:00Z",
    "copyright": "The data included in this document is from www.openstreetmap.org. The data is made available under ODbL."
  },
  "elements": [
{
  "type": "node",
  "id": 240109189,
  "lat": 49.0091367,
  "lon": 8.4036163,
  "tags": {
    "name": "Karlsruhe",
    "place": "city"
  }
}
  ]
})";
  FakeHttpServer overpass([&](const FakeRequest& r) {
    // Answers only if the query arrives as the library posted it, as the plain body; an altered
    // one gets a 400, which makes the script fail.
    if (r.body != "[out:json];node(240109189);out;") return FakeReply{.status = 400};
    return FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = answer};
  });
  Service service = GatewayTo(overpass);
  const std::string out = service.dir().Join("overpy.out");
  // Both output streams go to one file, so a Python traceback appears in the failure message. The
  // address is passed as an argument and read from sys.argv[1].
  ChildProcess client(
      {.argv = {python, "-c",
                "import sys, overpy\n"
                "api = overpy.Overpass(url=sys.argv[1])\n"
                "result = api.query('[out:json];node(240109189);out;')\n"
                "for n in result.nodes:\n"
                "    print(n.id, n.lat, n.lon, n.tags['name'], n.tags['place'])\n",
                "http://127.0.0.1:" + std::to_string(service.port()) + "/api/interpreter"},
       .stdout_path = out,
       .stderr_path = out});
  EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0) << ReadWholeFile(out);
  // Compares the whole file, so a warning on stderr fails the test too. The coordinates must come
  // out with all the digits they have in the JSON.
  EXPECT_EQ(ReadWholeFile(out), "240109189 49.0091367 8.4036163 Karlsruhe city\n");
}

}  // namespace
}  // namespace mapkeeper::testing
