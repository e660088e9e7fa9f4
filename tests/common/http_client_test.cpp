/*
 * Runs CurlHttpClient against local fake servers whose handlers script the replies, among them
 * cut-off, hanging and oversized ones. Failures come in two forms that the tests keep apart:
 * without a usable response the Result itself holds the error, while a failure after the headers
 * leaves an ok Result with body_error set beside whatever part of the body arrived. Error texts
 * start with the method and the quoted URL. What really went over the wire is checked through the
 * requests the server recorded.
 */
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
      // The old value is copied before setenv runs, because that call may invalidate the pointer
      // from getenv. An unset variable is saved as nullopt, which keeps it apart from one set to
      // empty text, so the destructor knows to unset it again.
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
  // The brackets, parentheses and semicolons in the query must reach the server as they stand,
  // without percent-encoding.
  Result<HttpResponse> plain =
      client.Do({.url = server.url() + "/api/interpreter?data=[out:json];node(1);out;"});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // An HTTP error status is still a response: the Result is ok and the caller has to look at the
  // status.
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
    // The raw reply announces 100 bytes but delivers nine, so the headers arrive intact and the
    // failure falls into the body.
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

  // Here no header ever comes, so the 200 ms timeout ends in an error instead of a response.
  Result<HttpResponse> silent =
      client.Do({.url = server.url() + "/hang", .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().message().starts_with("GET \"" + server.url() + "/hang\": "))
      << silent.error().message();

  // Relies on nothing listening on port 1.
  Result<HttpResponse> refused = client.Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
}

TEST(CurlHttpClient, BodyPastTheCapEndsTheExchange) {
  struct Case {
    size_t sent;
    std::optional<size_t> cap;  // none: the request leaves the default
  };
  // The sizes sit on both sides of the limit. A body of exactly 4096 bytes passes a cap of 4096,
  // while 4097 bytes leave the first 4096 in the response and set body_error. A cap of 0 admits
  // just the empty body. The last case sends one byte more than the default allows.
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
  // The timeout is long on purpose: if the client waited for the announced length, the test would
  // run into it and the message below would differ.
  Result<HttpResponse> held = CurlHttpClient().Do(
      {.url = endless.url() + "/", .timeout = std::chrono::seconds(60), .max_body_bytes = 100});
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held->body, std::string(100, 'x'));
  ASSERT_TRUE(held->body_error);
  EXPECT_EQ(held->body_error->message(),
            "GET \"" + endless.url() + "/\": response body larger than 100 bytes");
}

TEST(CurlHttpClient, ASinkTakesASuccessfulBodyAsItComes) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/moved") return FakeReply{.status = 302, .headers = {{"Location", "/big"}}};
    if (r.target == "/big") return FakeReply{.body = std::string(300000, 'x')};
    return FakeReply{.status = 404, .body = "not here"};
  });
  std::string taken;
  int chunks = 0;
  // The cap equals the 300000 bytes of the final body, so the sink must receive all of it. The
  // request starts at the redirect, to show that the sink also works when the body comes from a
  // later hop.
  HttpRequest request{.url = server.url() + "/moved",
                      .max_body_bytes = 300000,
                      .redirects = RedirectPolicy::kSameOrigin,
                      .body_sink = [&](std::string_view chunk) {
                        taken += chunk;
                        ++chunks;
                        return Status();
                      }};
  Result<HttpResponse> r = CurlHttpClient().Do(request);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Bytes handed to the sink are not kept in the response as well.
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(taken, std::string(300000, 'x'));
  // More than one call shows that the body is passed on in pieces and not gathered first.
  EXPECT_GT(chunks, 1);

  // Another answer's body is kept; the sink's refusal ends the exchange.
  taken.clear();
  request.url = server.url() + "/gone";
  r = CurlHttpClient().Do(request);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "not here");
  EXPECT_EQ(taken, "");
  request.url = server.url() + "/big";
  // The sink's error becomes the body_error, behind the usual prefix. The headers had already
  // arrived by then, so the Result stays ok.
  request.body_sink = [](std::string_view) { return Status(Error::New("disk full")); };
  r = CurlHttpClient().Do(request);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message(), "GET \"" + request.url + "\": disk full");
}

TEST(CurlHttpClient, AStalledExchangeEndsOnAStopOrBelowTheLowestSpeed) {
  FakeHttpServer stalled([](const FakeRequest&) {
    // Two of the 1000 announced bytes arrive and the connection is then held open, so the client
    // itself has to end the exchange.
    return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nxx", .hang = true};
  });
  HttpRequest request{.url = stalled.url() + "/", .timeout = std::chrono::seconds(120)};
  // The stop comes once the server has the request, before or after its
  // first bytes: either way the exchange ends with it.
  request.stop = [&] { return !stalled.requests().empty(); };
  Result<HttpResponse> r = CurlHttpClient().Do(request);
  // Depending on timing the stop lands before or after the headers, so the error is taken from the
  // Result or from body_error, whichever holds it.
  const std::optional<Error> said = r.ok() ? r->body_error : r.error();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->message(), "GET \"" + request.url + "\": stopped");

  // The transfer is given up when it stays below 100 bytes a second for one second, long before
  // the timeout of 120 seconds. The wording is libcurl's, so the test looks for a part of it.
  Result<HttpResponse> slow = CurlHttpClient().Do({.url = stalled.url() + "/",
                                                   .timeout = std::chrono::seconds(120),
                                                   .low_speed_bytes = 100,
                                                   .low_speed_time = std::chrono::seconds(1)});
  const std::optional<Error> slowed = slow.ok() ? slow->body_error : slow.error();
  ASSERT_TRUE(slowed);
  EXPECT_NE(slowed->message().find("Operation too slow"), std::string::npos) << slowed->message();
}

TEST(CurlHttpClient, ErrorTextsShowNoPassword) {
  FakeHttpServer server([](const FakeRequest&) { return FakeReply{.body = "too long"}; });
  const std::string up = "127.0.0.1:" + std::to_string(server.port());
  // Connecting to this port is expected to fail, which yields an error text that quotes the URL
  // with its credentials.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  CurlHttpClient client;

  Result<HttpResponse> refused = client.Do({.url = "http://admin:hunter2@" + closed + "/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("GET \"http://admin:***@" + closed + "/x\": "))
      << refused.error().message();

  // The raw slash and hash in the password keep this URL from being split properly. Everything up
  // to the last @ is therefore masked, the user name too, whereas the well-formed URL above still
  // shows admin.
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
  // Both spellings of no_proxy are empty, so no exemption from the surrounding environment keeps
  // this request away from the broken proxy setting.
  Result<HttpResponse> proxied = client.Do({.url = "http://" + closed + "/x"});
  ASSERT_FALSE(proxied.ok());
  EXPECT_EQ(proxied.error().message(),
            "GET \"http://" + closed + "/x\": Unsupported proxy syntax in 'http://***@[bad'");
}

// Builds a redirect reply without a body, which is why the kNone case below expects "302 " with
// nothing after the space.
FakeReply Moved(int status, std::string to) {
  return FakeReply{.status = status, .headers = {{"Location", std::move(to)}}};
}

TEST(CurlHttpClient, FollowsRedirectsAsThePolicyAllows) {
  FakeHttpServer other([](const FakeRequest&) { return FakeReply{.body = "elsewhere"}; });
  FakeHttpServer server([&](const FakeRequest& r) {
    // The port is kept with its colon, so that the redirects below can change the host or the
    // scheme alone and leave the port as it is.
    const std::string port = r.headers.at("host").substr(r.headers.at("host").find(':'));
    if (r.target == "/relative") return Moved(302, "/final");
    if (r.target == "/absolute") return Moved(301, "http://" + r.headers.at("host") + "/final");
    if (r.target == "/other-port") return Moved(307, other.url() + "/");
    if (r.target == "/other-host") return Moved(302, "http://127.0.0.2" + port + "/final");
    if (r.target == "/other-scheme") return Moved(308, "https://127.0.0.1" + port + "/final");
    if (r.target == "/loop") return Moved(302, "/loop");
    return FakeReply{.body = "final"};
  });
  struct Case {
    RedirectPolicy policy;
    const char* target;
    const char* want;  // "<status> <body>", or the error's text after its prefix
  };
  // Under kSameOrigin an absolute Location is fine as long as scheme, host and port all match; a
  // change in one of them is refused with its own text. Both following policies give up on a loop
  // after ten redirects. With kNone the redirect itself is the response.
  const Case cases[] = {
      {RedirectPolicy::kAny, "/relative", "200 final"},
      {RedirectPolicy::kAny, "/other-port", "200 elsewhere"},
      {RedirectPolicy::kAny, "/loop", "Maximum (10) redirects followed"},
      {RedirectPolicy::kSameOrigin, "/relative", "200 final"},
      {RedirectPolicy::kSameOrigin, "/absolute", "200 final"},
      {RedirectPolicy::kSameOrigin, "/other-port", "redirect to another port refused"},
      {RedirectPolicy::kSameOrigin, "/other-host", "redirect to another host refused"},
      {RedirectPolicy::kSameOrigin, "/other-scheme", "redirect to another scheme refused"},
      {RedirectPolicy::kSameOrigin, "/loop", "Maximum (10) redirects followed"},
      {RedirectPolicy::kNone, "/relative", "302 "},
  };
  for (const Case& c : cases) {
    const std::string url = server.url() + c.target;
    Result<HttpResponse> r = CurlHttpClient().Do({.url = url, .redirects = c.policy});
    const std::string prefix = "GET \"" + url + "\": ";
    std::string got = r.ok() ? std::to_string(r->status) + " " + r->body : r.error().message();
    // The prefix contains the server's URL, so it is cut off to leave the bare reason for the
    // table.
    if (got.starts_with(prefix)) got.erase(0, prefix.size());
    EXPECT_EQ(got, c.want) << c.target;
  }
  EXPECT_EQ(other.requests().size(), 1u);  // only the request that could follow
}

TEST(CurlHttpClient, RedirectsChangeTheMethodAsBrowsersDo) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/final") return FakeReply{.body = r.method + " " + r.body};
    // The digits in the path are the status to send, so "/307" answers with 307.
    return Moved(std::stoi(r.target.substr(1)), "/final");
  });
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  // A POST becomes a GET without a body on 301, 302 and 303, but is repeated with its data on 307
  // and 308. A PUT keeps its method and data even on 301.
  const Case cases[] = {
      {"POST", "/301", "GET "},      {"POST", "/302", "GET "},      {"POST", "/303", "GET "},
      {"POST", "/307", "POST data"}, {"POST", "/308", "POST data"}, {"PUT", "/301", "PUT data"},
  };
  for (const Case& c : cases) {
    // Both policies must change the method in the same way, so a POST runs under each of them.
    for (RedirectPolicy policy : {RedirectPolicy::kAny, RedirectPolicy::kSameOrigin}) {
      // libcurl drops the body of a PUT it repeats.
      if (policy == RedirectPolicy::kAny && std::string(c.method) == "PUT") continue;
      Result<HttpResponse> r = CurlHttpClient().Do({.method = c.method,
                                                    .url = server.url() + c.target,
                                                    .body = "data",
                                                    .redirects = policy});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, c.want) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace mapkeeper
