#include "common/http_client.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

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

}  // namespace
}  // namespace mapkeeper
