#include "api/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "api/reply.h"

namespace mapkeeper {
namespace {

Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.message.method_string(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// The response of a route that answers before Serve returns.
Response ServeNow(const Router& router, const Request& request) {
  std::optional<Response> res;
  router.Serve(request, [&](Response r) { res = std::move(r); });
  EXPECT_TRUE(res.has_value()) << request.path;
  return res.value_or(Response());
}

TEST(ParseTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/v1/api/status", true, "/v1/api/status", ""},
      {"/v1/api/status?a=1&b=%20", true, "/v1/api/status", "a=1&b=%20"},
      {"/a%20b/%2Fc%2e", true, "/a b//c.", ""},
      {"/x?", true, "/x", ""},
      {"http://host:8080/v1/api/status?q", true, "/v1/api/status", "q"},
      {"http://host", true, "", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%2", false, "", ""},
      {"*", false, "", ""},
      {"v1/api", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    ASSERT_EQ(ParseTarget(c.target, &path, &query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/v1/api/status", "/v1/api/status"},
      {"/v1/api//status", "/v1/api/status"},
      {"/v1/api/status/", "/v1/api/status/"},
      {"/v1/./api/status", "/v1/api/status"},
      {"/v1/api/x/../status", "/v1/api/status"},
      {"/../..", "/"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a//b//", "/a/b/"},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "'" << in << "'";
}

// Each route answers with its own pattern so the test can see who served.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* p :
         {"/v1/api/status", "/v1/api/downloads", "/v1/api/downloads/", "/v1/api/regions/", "/"}) {
      router_.Handle(p, [p](const Request&) { return JsonReply(200, p); });
    }
  }
  std::string ServedBy(const std::string& path) {
    Response res = ServeNow(router_, MakeRequest("GET", path));
    return res.result_int() == 200 ? res.body() : std::to_string(res.result_int());
  }
  Router router_;
};

TEST_F(RouterTest, LongestPatternWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/api/status", "\"/v1/api/status\"\n"},
      {"/v1/api/status/", "\"/\"\n"},
      {"/v1/api/downloads", "\"/v1/api/downloads\"\n"},
      {"/v1/api/downloads/", "\"/v1/api/downloads/\"\n"},
      {"/v1/api/downloads/abc/pause", "\"/v1/api/downloads/\"\n"},
      {"/v1/api/regions", "\"/\"\n"},
      {"/v1/api/regions/x", "\"/v1/api/regions/\"\n"},
      {"/v1/api/missing", "\"/\"\n"},
      {"/favicon.ico", "\"/\"\n"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ServedBy(path), want) << path;
}

TEST_F(RouterTest, UncleanPathsRedirectWithTheQueryKept) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/v1/api//status", "", "/v1/api/status",
       "<a href=\"/v1/api/status\">Moved Permanently</a>.\n\n"},
      {"GET", "/v1/api/./status", "a=1&b", "/v1/api/status?a=1&b",
       "<a href=\"/v1/api/status?a=1&amp;b\">Moved Permanently</a>.\n\n"},
      {"POST", "/v1/api/x/../status", "", "/v1/api/status", ""},
      {"GET", "/a b/../c d", "", "/c%20d", "<a href=\"/c%20d\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    Response res = ServeNow(router_, MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(res.result_int(), 301) << c.path;
    EXPECT_EQ(res[http::field::location], c.location) << c.path;
    EXPECT_EQ(res.body(), c.body) << c.path;
    bool html = std::string_view(c.method) == "GET";
    EXPECT_EQ(res[http::field::content_type], html ? "text/html; charset=utf-8" : "") << c.path;
  }
}

TEST(Router, CostTellsWhereAnOperationRuns) {
  Router router;
  auto answer = [](const Request&) { return JsonReply(200, 1); };
  router.Handle("/v1/api/init", answer, Router::Cost::kQuick);
  router.Handle("/v1/api/status", answer);
  router.Handle("/v1/api/regions/", answer);
  router.HandleLater("/v1/api/regions/", "GET", [](const Request&, Router::Reply) {});
  using enum Router::Cost;
  const std::tuple<const char*, const char*, Router::Cost> cases[] = {
      {"GET", "/v1/api/init", kQuick},
      {"GET", "/v1/api/status", kMayBlock},
      {"POST", "/v1/api/regions/x", kMayBlock},
      {"GET", "/v1/api/regions/x", kLater},
      {"get", "/v1/api/regions/x", kMayBlock},  // methods are case-sensitive
      {"GET", "/v1/api//status", kQuick},       // answered with a redirect
      {"GET", "/v1/api//regions/x", kQuick},
      {"GET", "/v1/api/other", kQuick},  // answered with the 404
  };
  for (const auto& [method, path, cost] : cases) {
    EXPECT_EQ(router.CostOf(MakeRequest(method, path)), cost) << method << " " << path;
  }
}

// A streamed pattern takes every method; a path not in clean form that
// falls under one, as sent or cleaned, gets the 404 instead of a redirect
// that would echo it.
TEST(Router, StreamedPatternsAndTheirUncleanPaths) {
  Router router;
  router.Handle("/", [](const Request&) { return JsonReply(200, "/"); });
  router.Handle("/v1/api/status", [](const Request&) { return JsonReply(200, "status"); });
  std::vector<std::string> streamed;
  router.HandleStreamed("/k/", [&](const Request& r, std::shared_ptr<ResponseStream>) {
    streamed.push_back(r.path);
  });
  using enum Router::Cost;
  struct Case {
    const char* method;
    const char* path;
    Router::Cost cost;
    int status;  // of a plan not streamed
  };
  const Case cases[] = {
      {"GET", "/k/secret/api/interpreter", kStreamed, 0},
      {"POST", "/k/secret/api/interpreter", kStreamed, 0},
      {"PUT", "/k/", kStreamed, 0},
      {"GET", "/k//secret/api", kQuick, 404},
      {"GET", "/k/secret/./api", kQuick, 404},
      {"GET", "/x/../k/secret/api", kQuick, 404},
      {"GET", "/k/../v1/api/status", kQuick, 404},
      {"GET", "/k", kMayBlock, 200},
      {"GET", "/v1//api/status", kQuick, 301},
  };
  for (const Case& c : cases) {
    Request request = MakeRequest(c.method, c.path);
    EXPECT_EQ(router.CostOf(request), c.cost) << c.path;
    if (CleanPath(c.path) == c.path) {
      EXPECT_EQ(router.Streams(c.path), c.cost == kStreamed) << c.path;
    }
    if (c.cost == kStreamed) {
      router.ServeStreamed(request, nullptr);
      EXPECT_EQ(streamed.back(), c.path);
    } else {
      Response res = ServeNow(router, request);
      EXPECT_EQ(res.result_int(), c.status) << c.path;
      EXPECT_FALSE(res.count(http::field::location) > 0 && c.status == 404) << c.path;
    }
  }
}

TEST(Router, LaterHandlerAnswersItsMethodWhenItIsReady) {
  Router router;
  router.Handle("/v1/api/downloads", [](const Request&) { return JsonReply(200, "now"); });
  Router::Reply kept;
  router.HandleLater("/v1/api/downloads", "GET",
                     [&](const Request&, Router::Reply reply) { kept = std::move(reply); });

  std::optional<Response> later;
  router.Serve(MakeRequest("GET", "/v1/api/downloads"), [&](Response r) { later = std::move(r); });
  EXPECT_FALSE(later.has_value());
  ASSERT_TRUE(kept);
  kept(JsonReply(200, "later"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->body(), "\"later\"\n");

  EXPECT_EQ(ServeNow(router, MakeRequest("POST", "/v1/api/downloads")).body(), "\"now\"\n");
}

TEST(Router, AGuardRefusesBeforeAnythingElseAnswers) {
  Router router;
  int handled = 0;
  router.Handle("/v1/api/status", [&](const Request&) {
    ++handled;
    return JsonReply(200, "status");
  });
  router.HandleLater("/v1/api/status", "GET", [&](const Request&, Router::Reply reply) {
    ++handled;
    reply(JsonReply(200, "later"));
  });
  router.AddGuard([](const Request& r) -> std::optional<Response> {
    if (r.raw_query != "refuse") return std::nullopt;
    return PlainErrorReply(403, "refused");
  });
  using enum Router::Cost;
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    Router::Cost cost;
    int status;
  };
  const Case cases[] = {
      {"POST", "/v1/api/status", "", kMayBlock, 200},
      {"GET", "/v1/api/status", "", kLater, 200},
      {"POST", "/v1/api/status", "refuse", kQuick, 403},
      {"GET", "/v1/api/status", "refuse", kQuick, 403},
      {"GET", "/v1/api//status", "refuse", kQuick, 403},  // not redirected
      {"GET", "/v1/api/other", "refuse", kQuick, 403},    // not the 404
  };
  for (const Case& c : cases) {
    Request request = MakeRequest(c.method, c.path, c.query);
    std::string what = std::string(c.method) + " " + c.path + "?" + c.query;
    EXPECT_EQ(router.CostOf(request), c.cost) << what;
    handled = 0;
    Response res = ServeNow(router, request);
    EXPECT_EQ(res.result_int(), c.status) << what;
    EXPECT_EQ(handled, c.status == 200 ? 1 : 0) << what;
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "refused\n") << what;
    }
  }
}

TEST(Router, GuardsCheckInTurnAndMayRefuseLater) {
  Router router;
  int handled = 0;
  router.Handle(
      "/v1/api/init",
      [&](const Request&) {
        ++handled;
        return JsonReply(200, "init");
      },
      Router::Cost::kQuick);
  int asked = 0;  // how often the second guard was asked
  int refused_later = 0;
  std::vector<Router::Reply> held;
  router.AddGuard([](const Request& r) -> std::optional<Router::Refusal> {
    if (r.raw_query != "first") return std::nullopt;
    return PlainErrorReply(403, "first");
  });
  router.AddGuard([&](const Request& r) -> std::optional<Router::Refusal> {
    ++asked;
    if (r.raw_query != "later") return std::nullopt;
    return Router::LaterHandler([&](const Request&, Router::Reply reply) {
      ++refused_later;
      held.push_back(std::move(reply));
    });
  });

  // The first refusal answers; the guards after it are not asked.
  Request first = MakeRequest("GET", "/v1/api/init", "first");
  EXPECT_EQ(router.CostOf(first), Router::Cost::kQuick);
  EXPECT_EQ(ServeNow(router, first).body(), "first\n");
  EXPECT_EQ(asked, 0);

  // A refusal answered later makes the request's cost kLater, whatever its
  // route's, and its operation runs once: when the request is served.
  Request later = MakeRequest("GET", "/v1/api/init", "later");
  EXPECT_EQ(router.CostOf(later), Router::Cost::kLater);
  EXPECT_EQ(refused_later, 0);
  std::optional<Response> res;
  router.Serve(later, [&](Response r) { res = std::move(r); });
  EXPECT_EQ(refused_later, 1);
  EXPECT_FALSE(res.has_value());
  ASSERT_EQ(held.size(), 1u);
  held[0](PlainErrorReply(401, "later"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body(), "later\n");
  EXPECT_EQ(handled, 0);

  Request passing = MakeRequest("GET", "/v1/api/init");
  EXPECT_EQ(router.CostOf(passing), Router::Cost::kQuick);
  EXPECT_EQ(ServeNow(router, passing).body(), "\"init\"\n");
  EXPECT_EQ(handled, 1);
}

// A guard whose answer changes with time (the login, while a failure's
// answer is held back) is asked once: the plan that chose where to serve a
// request is the one it is served by.
TEST(Router, ARequestIsServedByThePlanMadeForIt) {
  Router router;
  int asked = 0;
  router.AddGuard([&](const Request&) -> std::optional<Router::Refusal> {
    if (++asked > 1) return std::nullopt;
    return Router::LaterHandler(
        [](const Request&, Router::Reply reply) { reply(PlainErrorReply(429, "refused")); });
  });
  router.Handle("/v1/api/init", [](const Request&) { return JsonReply(200, "init"); });
  Request request = MakeRequest("GET", "/v1/api/init");
  Router::Plan plan = router.PlanFor(request);
  EXPECT_EQ(plan.cost, Router::Cost::kLater);
  std::optional<Response> res;
  router.Serve(request, std::move(plan), [&](Response r) { res = std::move(r); });
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body(), "refused\n");
}

TEST(Router, NoMatchingPatternIsPlainNotFound) {
  Router router;
  router.Handle("/only", [](const Request&) { return JsonReply(200, 1); });
  Response res = ServeNow(router, MakeRequest("GET", "/other"));
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "404 page not found\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(PathSegments, KeepsEmptySegments) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/p/", {""}},
      {"/p/abc", {"abc"}},
      {"/p/abc/", {"abc", ""}},
      {"/p/abc/pause/x", {"abc", "pause", "x"}},
      {"/p//x", {"", "x"}},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(PathSegments(MakeRequest("GET", path), "/p/"), want) << path;
}

TEST(Reply, PlainErrorDropsAnEarlierLength) {
  Response w;
  w.set(http::field::content_length, "99");
  writeError(w, 400, "Download GID required");
  EXPECT_EQ(w.result_int(), 400);
  EXPECT_FALSE(w.count(http::field::content_length));
  EXPECT_EQ(w.body(), "Download GID required\n");
}

TEST(Reply, JsonErrorBody) {
  Response w = JsonErrorReply(400, "unknown continent: <x>");
  EXPECT_EQ(w[http::field::content_type], "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"unknown continent: \\u003cx\\u003e\"}\n");
}

}  // namespace
}  // namespace mapkeeper
