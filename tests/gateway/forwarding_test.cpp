#include "gateway/forwarding.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

TEST(ParseUpstreamUrl, AnHttpHostWithAnOptionalPath) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
    const char* base_path;
  };
  const Case cases[] = {
      {"http://overpass-api:80", "overpass-api", "80", "overpass-api:80", ""},
      {"http://overpass-api", "overpass-api", "80", "overpass-api", ""},
      {"http://127.0.0.1:8081/", "127.0.0.1", "8081", "127.0.0.1:8081", ""},
      {"http://[::1]:81/overpass/", "::1", "81", "[::1]:81", "/overpass"},
      {"HTTP://Overpass.Example/base", "overpass.example", "80", "overpass.example", "/base"},
  };
  for (const Case& c : cases) {
    Result<UpstreamUrl> url = ParseUpstreamUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    EXPECT_EQ(url->base_path, c.base_path) << c.url;
  }
  for (const char* bad : {"https://overpass-api", "http://user:pw@overpass-api", "overpass-api:80",
                          "http://overpass-api/?x=1", "http://overpass-api/#top", ""}) {
    Result<UpstreamUrl> url = ParseUpstreamUrl(bad);
    ASSERT_FALSE(url.ok()) << bad;
    EXPECT_EQ(url.error().message(),
              "Invalid OVERPASS_API_URL: the queries need an http URL with a host and an "
              "optional path");
  }
}

TEST(IsHopByHop, TheFixedOnesAndThoseConnectionNames) {
  http::fields message;
  message.insert(http::field::connection, "keep-alive, X-Trace");
  message.insert(http::field::connection, "x-second");
  struct Case {
    const char* name;
    bool hop;
  };
  const Case cases[] = {
      {"Connection", true},
      {"keep-alive", true},
      {"Proxy-Authenticate", true},
      {"Proxy-Authorization", true},
      {"TE", true},
      {"Trailer", true},
      {"transfer-encoding", true},
      {"Upgrade", true},
      {"x-trace", true},
      {"X-Second", true},
      {"Content-Type", false},
      {"Content-Length", false},
      {"Access-Control-Allow-Origin", false},
      {"X-Trace-Id", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHopByHop(c.name, message), c.hop) << c.name;
}

TEST(UpstreamRequest, TheProgramsPathAndTheClientsEndToEndFields) {
  QueryRequest query{.program = "interpreter",
                     .method = http::verb::post,
                     .raw_query = "x=%2F..%2F",
                     .body = "data=node(1);out;"};
  query.fields.insert(http::field::host, "maps.example.org");
  query.fields.insert(http::field::authorization, "Basic YWRtaW46c2VjcmV0");
  query.fields.insert(http::field::content_type, "application/x-www-form-urlencoded");
  query.fields.insert(http::field::content_length, "999");
  query.fields.insert(http::field::transfer_encoding, "chunked");
  query.fields.insert(http::field::connection, "keep-alive, X-Hop");
  query.fields.insert("X-Hop", "1");
  query.fields.insert(http::field::origin, "https://tool.example");
  query.fields.insert(http::field::user_agent, "overpy/0.6");
  query.fields.insert(http::field::expect, "100-continue");
  UpstreamUrl upstream{"overpass-api", "80", "overpass-api:80", "/base"};

  http::request<http::string_body> request = UpstreamRequest(query, upstream);
  EXPECT_EQ(request.method(), http::verb::post);
  EXPECT_EQ(request.target(), "/base/api/interpreter?x=%2F..%2F");
  EXPECT_EQ(request.version(), 11u);
  EXPECT_EQ(request[http::field::host], "overpass-api:80");
  EXPECT_EQ(request[http::field::content_type], "application/x-www-form-urlencoded");
  EXPECT_EQ(request[http::field::content_length], "17");
  EXPECT_EQ(request[http::field::origin], "https://tool.example");
  EXPECT_EQ(request[http::field::user_agent], "overpy/0.6");
  EXPECT_EQ(request[http::field::connection], "close");
  EXPECT_EQ(request.count(http::field::authorization), 0u);
  EXPECT_EQ(request.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(request.count("X-Hop"), 0u);
  EXPECT_EQ(request.count(http::field::expect), 0u);
  EXPECT_EQ(request.count(http::field::host), 1u);
  EXPECT_EQ(request.body(), "data=node(1);out;");

  QueryRequest get{.program = "status"};
  http::request<http::string_body> plain = UpstreamRequest(get, upstream);
  EXPECT_EQ(plain.target(), "/base/api/status");
  EXPECT_EQ(plain.count(http::field::content_length), 0u);
}

TEST(ClientHead, TheStatusAndEndToEndFieldsOfTheAnswer) {
  http::response_header<> upstream;
  upstream.result(400);
  upstream.reason("Bad Request");
  upstream.insert(http::field::content_type, "text/html; charset=utf-8");
  upstream.insert(http::field::content_length, "123");
  upstream.insert(http::field::access_control_allow_origin, "*");
  upstream.insert(http::field::access_control_max_age, "600");
  upstream.insert(http::field::connection, "keep-alive");
  upstream.insert(http::field::keep_alive, "timeout=5");
  upstream.insert(http::field::server, "nginx");
  upstream.insert("X-Custom", "a");
  upstream.insert("X-Custom", "b");

  http::response_header<> head = ClientHead(upstream);
  EXPECT_EQ(head.result_int(), 400u);
  EXPECT_EQ(head.reason(), "Bad Request");
  EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(head[http::field::content_length], "123");
  EXPECT_EQ(head[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(head[http::field::access_control_max_age], "600");
  EXPECT_EQ(head[http::field::server], "nginx");
  EXPECT_EQ(head.count("X-Custom"), 2u);
  EXPECT_EQ(head.count(http::field::connection), 0u);
  EXPECT_EQ(head.count(http::field::keep_alive), 0u);
}

}  // namespace
}  // namespace mapkeeper
