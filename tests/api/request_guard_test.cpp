#include "api/request_guard.h"

#include <gtest/gtest.h>

#include <optional>

namespace mapkeeper {
namespace {

struct Header {
  http::field name;
  std::string value;
};

Request MakeRequest(std::string method, std::string path, const std::vector<Header>& headers) {
  Request r;
  r.message.method_string(method);
  r.path = std::move(path);
  for (const Header& h : headers) r.message.insert(h.name, h.value);
  return r;
}

// "pass", or the refusal's status and body.
std::string Outcome(const RequestGuard& guard, const Request& request) {
  std::optional<Response> refusal = guard.Check(request);
  if (!refusal) return "pass";
  return std::to_string(refusal->result_int()) + " " + refusal->body();
}

const char kHostNotAllowed[] = "403 {\"error\":\"Host not allowed: add it to ALLOWED_HOSTS\"}\n";
const char kInvalidHost[] = "400 {\"error\":\"Invalid Host header\"}\n";
const char kCrossOrigin[] = "403 {\"error\":\"Cross-origin request refused\"}\n";

TEST(RequestGuard, HostMustBeAnAddressLocalhostOrAllowed) {
  RequestGuard guard({"maps.example.org"});
  const std::pair<std::vector<Header>, const char*> cases[] = {
      {{}, "pass"},  // HTTP/1.0
      {{{http::field::host, "127.0.0.1:8080"}}, "pass"},
      {{{http::field::host, "10.1.2.3"}}, "pass"},
      {{{http::field::host, "[::1]:8080"}}, "pass"},
      {{{http::field::host, "[::1]"}}, "pass"},
      {{{http::field::host, "localhost:8080"}}, "pass"},
      {{{http::field::host, "LocalHost"}}, "pass"},
      {{{http::field::host, "maps.example.org"}}, "pass"},
      {{{http::field::host, "Maps.Example.ORG:443"}}, "pass"},
      {{{http::field::host, "evil.example"}}, kHostNotAllowed},
      {{{http::field::host, "evil.example:8080"}}, kHostNotAllowed},
      {{{http::field::host, "localhost.evil.example"}}, kHostNotAllowed},
      {{{http::field::host, "maps.example.org.evil.example"}}, kHostNotAllowed},
      {{{http::field::host, "example.org"}}, kHostNotAllowed},
      {{{http::field::host, "127.0.0.1.nip.io"}}, kHostNotAllowed},
      {{{http::field::host, "127.1"}}, kHostNotAllowed},  // a name to the resolver's mind
      {{{http::field::host, "localhost."}}, kHostNotAllowed},
      {{{http::field::host, ""}}, kInvalidHost},
      {{{http::field::host, "a b"}}, kInvalidHost},
      {{{http::field::host, "[::1"}}, kInvalidHost},
      {{{http::field::host, "localhost:0"}}, kInvalidHost},
      {{{http::field::host, "localhost:http"}}, kInvalidHost},
      {{{http::field::host, "localhost"}, {http::field::host, "evil.example"}}, kInvalidHost},
  };
  for (const auto& [headers, want] : cases) {
    for (const char* method : {"GET", "POST"}) {
      Request r = MakeRequest(method, "/v1/api/status", headers);
      EXPECT_EQ(Outcome(guard, r), want) << method << " " << r.message[http::field::host];
    }
  }
}

TEST(RequestGuard, OriginMustBeTheHostsOwnForAnythingButReads) {
  RequestGuard guard({});
  struct Case {
    const char* host;  // null: no Host
    const char* origin;
    const char* want;
  };
  const Case cases[] = {
      {"localhost:8080", nullptr, "pass"},
      {"localhost:8080", "http://localhost:8080", "pass"},
      {"localhost:8080", "http://LOCALHOST:8080", "pass"},
      {"LocalHost:8080", "http://localhost:8080", "pass"},
      {"localhost:8080", "https://localhost:8080", "pass"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "pass"},
      {"[::1]:8080", "http://[::1]:8080", "pass"},
      // A side without a port takes the default of the Origin's scheme.
      {"localhost", "http://localhost", "pass"},
      {"localhost", "http://localhost:80", "pass"},
      {"localhost:80", "http://localhost", "pass"},
      {"localhost", "https://localhost", "pass"},
      {"localhost", "https://localhost:443", "pass"},
      {"localhost:443", "https://localhost", "pass"},
      {"localhost:80", "https://localhost", kCrossOrigin},
      {"localhost", "http://localhost:8080", kCrossOrigin},
      {"localhost:8080", "http://localhost", kCrossOrigin},
      {"localhost:8080", "http://localhost:8081", kCrossOrigin},
      {"localhost:8080", "http://127.0.0.1:8080", kCrossOrigin},
      {"127.0.0.1:8080", "http://localhost:8080", kCrossOrigin},
      {"127.0.0.1:8080", "http://evil.example", kCrossOrigin},
      {"127.0.0.1:8080", "http://evil.example:8080", kCrossOrigin},
      // What no browser sends for a page of this service.
      {"localhost:8080", "null", kCrossOrigin},
      {"localhost:8080", "", kCrossOrigin},
      {"localhost:8080", "localhost:8080", kCrossOrigin},
      {"localhost:8080", "http://localhost:8080/", kCrossOrigin},
      {"localhost:8080", "http://user@localhost:8080", kCrossOrigin},
      {"localhost:8080", "ftp://localhost:8080", kCrossOrigin},
      {"localhost:8080", "http://localhost:8080 http://localhost:8080", kCrossOrigin},
      {nullptr, "http://localhost", kCrossOrigin},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers;
    if (c.host) headers.push_back({http::field::host, c.host});
    if (c.origin) headers.push_back({http::field::origin, c.origin});
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
      EXPECT_EQ(Outcome(guard, MakeRequest(method, "/v1/api/regions", headers)), c.want)
          << method << " Host " << (c.host ? c.host : "none") << " Origin "
          << (c.origin ? c.origin : "none");
    }
  }
  // Reads pass from anywhere: the browser keeps their replies from the page.
  for (const char* method : {"GET", "HEAD"}) {
    Request r = MakeRequest(
        method, "/v1/api/regions",
        {{http::field::host, "localhost:8080"}, {http::field::origin, "http://evil.example"}});
    EXPECT_EQ(Outcome(guard, r), "pass") << method;
  }
  Request twice = MakeRequest("POST", "/v1/api/regions",
                              {{http::field::host, "localhost:8080"},
                               {http::field::origin, "http://localhost:8080"},
                               {http::field::origin, "http://localhost:8080"}});
  EXPECT_EQ(Outcome(guard, twice), kCrossOrigin);
}

TEST(RequestGuard, TheHostRuleComesFirstAndCanBeTurnedOff) {
  // A rebound name: the page's origin is the very name the Host carries.
  const std::vector<Header> rebound = {{http::field::host, "evil.example:8080"},
                                       {http::field::origin, "http://evil.example:8080"}};
  const std::vector<Header> foreign = {{http::field::host, "evil.example:8080"},
                                       {http::field::origin, "http://other.example"}};
  RequestGuard checking({});
  EXPECT_EQ(Outcome(checking, MakeRequest("POST", "/v1/api/regions", rebound)), kHostNotAllowed);
  EXPECT_EQ(Outcome(checking, MakeRequest("POST", "/v1/api/regions", foreign)), kHostNotAllowed);

  RequestGuard trusting({}, /*check_host=*/false);
  EXPECT_EQ(Outcome(trusting, MakeRequest("GET", "/v1/api/regions", rebound)), "pass");
  EXPECT_EQ(Outcome(trusting, MakeRequest("POST", "/v1/api/regions", rebound)), "pass");
  EXPECT_EQ(Outcome(trusting, MakeRequest("GET", "/", {{http::field::host, ""}})), "pass");
  // The Origin rule still holds.
  EXPECT_EQ(Outcome(trusting, MakeRequest("POST", "/v1/api/regions", foreign)), kCrossOrigin);
}

// With a public URL set, only its own origin may send anything but reads:
// the scheme counts also where the Host has no port to tell it.
TEST(RequestGuard, WithAPublicUrlOnlyItsOriginMayChangeThings) {
  RequestGuard guard({}, true, WebOrigin{"https", "maps.example.org", 443});
  struct Case {
    const char* host;    // null: no Host
    const char* origin;  // null: no Origin
    const char* want;
  };
  const Case cases[] = {
      {"maps.example.org", "https://maps.example.org", "pass"},
      {"maps.example.org", "https://MAPS.example.org:443", "pass"},
      // Behind a proxy that passes on a Host of its own.
      {"127.0.0.1:8080", "https://maps.example.org", "pass"},
      {nullptr, "https://maps.example.org", "pass"},
      {"maps.example.org", "http://maps.example.org", kCrossOrigin},
      {"maps.example.org", "https://maps.example.org:8443", kCrossOrigin},
      {"maps.example.org", "https://evil.example", kCrossOrigin},
      {"localhost:8080", "http://localhost:8080", kCrossOrigin},
      {"maps.example.org", "null", kCrossOrigin},
      {"maps.example.org", nullptr, kCrossOrigin},
      // The public URL's host is allowed; others still are not.
      {"evil.example", "https://maps.example.org", kHostNotAllowed},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers;
    if (c.host) headers.push_back({http::field::host, c.host});
    if (c.origin) headers.push_back({http::field::origin, c.origin});
    EXPECT_EQ(Outcome(guard, MakeRequest("POST", "/v1/api/regions", headers)), c.want)
        << "Host " << (c.host ? c.host : "none") << " Origin " << (c.origin ? c.origin : "none");
  }
  EXPECT_EQ(Outcome(guard, MakeRequest("GET", "/", {{http::field::host, "maps.example.org"}})),
            "pass");
}

// Queries are reads whatever their method, asked by tools on their own
// origins; the console's operations stay guarded, and so does the Host.
TEST(RequestGuard, PathsOpenToOtherOriginsPassTheOriginRuleOnly) {
  RequestGuard guard({}, true, WebOrigin{"https", "maps.example.org", 443}, {"/api/", "/k/"});
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;  // null: no Origin
    const char* want;
  };
  const Case cases[] = {
      {"POST", "/api/interpreter", "maps.example.org", "https://tool.example", "pass"},
      {"POST", "/api/interpreter", "maps.example.org", nullptr, "pass"},
      {"OPTIONS", "/api/interpreter", "maps.example.org", "https://tool.example", "pass"},
      {"POST", "/k/key/api/interpreter", "maps.example.org", "null", "pass"},
      {"POST", "/api/interpreter", "evil.example", "https://tool.example",
       "403 Host not allowed: add it to ALLOWED_HOSTS\n"},
      {"POST", "/v1/api/regions", "maps.example.org", "https://tool.example", kCrossOrigin},
      {"POST", "/apix", "maps.example.org", "https://tool.example",
       "403 Cross-origin request refused\n"},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers{{http::field::host, c.host}};
    if (c.origin) headers.push_back({http::field::origin, c.origin});
    EXPECT_EQ(Outcome(guard, MakeRequest(c.method, c.path, headers)), c.want)
        << c.method << " " << c.path << " " << c.host;
  }
}

TEST(ParsePublicUrl, TheOriginOfAnHttpUrlAlone) {
  const std::pair<const char*, std::optional<WebOrigin>> good[] = {
      {"", std::nullopt},
      {"https://Maps.Example.org", WebOrigin{"https", "maps.example.org", 443}},
      {"https://maps.example.org/", WebOrigin{"https", "maps.example.org", 443}},
      {"http://maps.example.org/console/", WebOrigin{"http", "maps.example.org", 80}},
      {"HTTP://10.0.0.1:8080", WebOrigin{"http", "10.0.0.1", 8080}},
      {"https://[::1]:8443", WebOrigin{"https", "[::1]", 8443}},
  };
  for (const auto& [setting, want] : good) {
    Result<std::optional<WebOrigin>> origin = ParsePublicUrl(setting);
    ASSERT_TRUE(origin.ok()) << setting;
    EXPECT_EQ(*origin, want) << setting;
  }
  for (const char* bad : {"maps.example.org", "ftp://maps.example.org", "https://",
                          "https://u:secret@maps.example.org", "https://maps.example.org/?x",
                          "https://maps.example.org#x", "https://maps.example.org:0"}) {
    Result<std::optional<WebOrigin>> origin = ParsePublicUrl(bad);
    ASSERT_FALSE(origin.ok()) << bad;
    EXPECT_EQ(origin.error().message(),
              "Invalid PUBLIC_URL: not an http or https URL with a host alone");
  }
}

TEST(RequestGuard, RefusalsOutsideTheApiArePlainText) {
  RequestGuard guard({});
  const std::vector<Header> evil = {{http::field::host, "evil.example"}};
  struct Case {
    const char* path;
    bool json;
  };
  for (const Case& c : {Case{"/", false}, Case{"/index.html", false}, Case{"/v1/api", false},
                        Case{"/v1/api/", true}, Case{"/v1/api/status", true}}) {
    std::optional<Response> r = guard.Check(MakeRequest("GET", c.path, evil));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->result_int(), 403) << c.path;
    EXPECT_EQ(r->body(), c.json ? "{\"error\":\"Host not allowed: add it to ALLOWED_HOSTS\"}\n"
                                : "Host not allowed: add it to ALLOWED_HOSTS\n")
        << c.path;
    EXPECT_EQ((*r)[http::field::content_type],
              c.json ? "application/json" : "text/plain; charset=utf-8")
        << c.path;
  }
}

TEST(ParseAllowedHosts, Table) {
  const std::pair<const char*, std::vector<std::string>> good[] = {
      {"", {}},
      {" , ,", {}},
      {"maps.example.org", {"maps.example.org"}},
      {" Maps.Example.org ,\tother.example\t,,", {"maps.example.org", "other.example"}},
      {"[::1],10.0.0.1", {"[::1]", "10.0.0.1"}},
  };
  for (const auto& [setting, want] : good) {
    Result<std::vector<std::string>> hosts = ParseAllowedHosts(setting);
    ASSERT_TRUE(hosts.ok()) << setting;
    EXPECT_EQ(*hosts, want) << setting;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"example.org:8080", "ALLOWED_HOSTS: \"example.org:8080\" is not a host name"},
      {"a.example, http://b.example", "ALLOWED_HOSTS: \"http://b.example\" is not a host name"},
      {"a.example b.example", "ALLOWED_HOSTS: \"a.example b.example\" is not a host name"},
      {"a.example;b.example", "ALLOWED_HOSTS: \"a.example;b.example\" is not a host name"},
  };
  for (const auto& [setting, message] : bad) {
    Result<std::vector<std::string>> hosts = ParseAllowedHosts(setting);
    ASSERT_FALSE(hosts.ok()) << setting;
    EXPECT_EQ(hosts.error().message(), message);
  }
}

}  // namespace
}  // namespace mapkeeper
