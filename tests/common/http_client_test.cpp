#include "common/http_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "support/fake_http_server.h"
#include "support/process.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

// Sets environment variables for as long as it lives, then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CurlHttpClient, ReturnsStatusAndBodyAndSendsTheUrlAsWritten) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/moved") return FakeReply{.status = 302, .headers = {{"Location", "/final"}}};
    return FakeReply{.status = r.target == "/final" ? 200 : 404, .body = "body of " + r.target};
  });
  CurlHttpClient client;
  Result<HttpResponse> plain =
      client.Do({.url = server.url() + "/api/interpreter?data=[out:json];node(1);out;"});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(server.requests().back().target, "/api/interpreter?data=[out:json];node(1);out;");

  Result<HttpResponse> redirected = client.Do({.url = server.url() + "/moved"});
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, "body of /final");
  EXPECT_FALSE(redirected->body_error);
}

TEST(CurlHttpClient, PostsTheBody) {
  FakeHttpServer server(
      [](const FakeRequest& r) { return FakeReply{.body = r.method + " " + r.body}; });
  CurlHttpClient client;
  Result<HttpResponse> r = client.Do({.method = "POST",
                                      .url = server.url() + "/RPC2",
                                      .headers = {{"Content-Type", "text/xml"}},
                                      .body = std::string(5000, 'x')});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "POST " + std::string(5000, 'x'));
  EXPECT_EQ(server.requests().back().headers.at("content-type"), "text/xml");
}

TEST(CurlHttpClient, TellsFailuresBeforeAndAfterTheHeaders) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/cut")
      return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"};
    return FakeReply{.hang = true};
  });
  CurlHttpClient client;
  Result<HttpResponse> cut = client.Do({.url = server.url() + "/cut"});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body, "only this");

  Result<HttpResponse> silent =
      client.Do({.url = server.url() + "/hang", .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().message().starts_with("GET \"" + server.url() + "/hang\": "))
      << silent.error().message();

  Result<HttpResponse> refused = client.Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
}

TEST(CurlHttpClient, BodyPastTheCapEndsTheExchange) {
  struct Case {
    size_t sent;
    std::optional<size_t> cap;  // none: the request leaves the default
  };
  const Case cases[] = {
      {4095, 4096}, {4096, 4096}, {4097, 4096}, {0, 0}, {1, 0}, {kDefaultMaxBodyBytes + 1, {}},
  };
  for (const Case& c : cases) {
    FakeHttpServer server(
        [&](const FakeRequest&) { return FakeReply{.body = std::string(c.sent, 'x')}; });
    HttpRequest request{.url = server.url() + "/body"};
    if (c.cap) request.max_body_bytes = *c.cap;
    const size_t cap = c.cap.value_or(kDefaultMaxBodyBytes);
    Result<HttpResponse> r = CurlHttpClient().Do(request);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(std::min(c.sent, cap), 'x')) << c.sent;
    if (c.sent > cap) {
      ASSERT_TRUE(r->body_error) << c.sent;
      EXPECT_EQ(r->body_error->message(), "GET \"" + request.url +
                                              "\": response body larger than " +
                                              std::to_string(cap) + " bytes");
    } else {
      EXPECT_FALSE(r->body_error) << c.sent;
    }
  }

  // A peer that announces far more than it sends and then holds the
  // connection: only stopping at the cap ends the exchange before the limit.
  FakeHttpServer endless([](const FakeRequest&) {
    return FakeReply{
        .raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(70000, 'x'),
        .hang = true};
  });
  Result<HttpResponse> held = CurlHttpClient().Do(
      {.url = endless.url() + "/", .timeout = std::chrono::seconds(60), .max_body_bytes = 100});
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held->body, std::string(100, 'x'));
  ASSERT_TRUE(held->body_error);
  EXPECT_EQ(held->body_error->message(),
            "GET \"" + endless.url() + "/\": response body larger than 100 bytes");
}

TEST(CurlHttpClient, ErrorTextsShowNoPassword) {
  FakeHttpServer server([](const FakeRequest&) { return FakeReply{.body = "too long"}; });
  const std::string up = "127.0.0.1:" + std::to_string(server.port());
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  CurlHttpClient client;

  Result<HttpResponse> refused = client.Do({.url = "http://admin:hunter2@" + closed + "/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("GET \"http://admin:***@" + closed + "/x\": "))
      << refused.error().message();

  Result<HttpResponse> malformed = client.Do({.url = "http://admin:pa/ss#w0rd@127.0.0.1:1/RPC2"});
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(),
            "GET \"http://***@127.0.0.1:1/RPC2\": URL using bad/illegal format or missing URL");

  Result<HttpResponse> cut =
      client.Do({.url = "http://admin:hunter2@" + up + "/x", .max_body_bytes = 3});
  ASSERT_TRUE(cut.ok() && cut->body_error);
  EXPECT_EQ(cut->body_error->message(),
            "GET \"http://admin:***@" + up + "/x\": response body larger than 3 bytes");

  // libcurl quotes a proxy setting it cannot read.
  ScopedEnv proxy(
      {{"http_proxy", "http://u:proxysecret@[bad"}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  Result<HttpResponse> proxied = client.Do({.url = "http://" + closed + "/x"});
  ASSERT_FALSE(proxied.ok());
  EXPECT_EQ(proxied.error().message(),
            "GET \"http://" + closed + "/x\": Unsupported proxy syntax in 'http://***@[bad'");
}

}  // namespace
}  // namespace mapkeeper
