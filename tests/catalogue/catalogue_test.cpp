/*
 * Checks how country lists are fetched per continent, kept for a time and fetched again. A fake
 * HTTP client supplies the answers and counts the requests, and a fake clock moves time by hand,
 * so a test sees from the request count whether a lookup used the stored list. The order within a
 * test matters: the answer is set first, then the clock is moved, then the lookup is made. A real
 * client and server are used for the timeout alone.
 */
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/fake_http_server.h"

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

const char kBase[] = "http://127.0.0.1:9/";

// Table row and link stand on one line because the listing parser does not read a row spread over
// several lines.
std::string Listing(const std::string& filename) {
  return "<table><tr><td><a href=\"" + filename + "\">" + filename +
         "</a></td><td>2024-06-12 21:21</td><td>3.9G</td></tr></table>";
}

const auto Serve = testing::FakeHttpClient::Serve;

class CountryCatalogueTest : public ::testing::Test {
 protected:
  // The file names of the list "id" gets now.
  std::vector<std::string> Get(const std::string& id) {
    Result<CountryList> list = catalogue_.GetContinentCountries(id);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> names;
    // The first star opens the Result, the second the shared list behind it.
    for (const CountryEntry& e : **list) names.push_back(e.filename);
    return names;
  }

  FakeClock clock_;
  testing::FakeHttpClient http_;
  // Declared last because it is given the addresses of http_ and clock_, which must outlive it.
  CountryCatalogue catalogue_{kBase, &http_, &clock_};
};

TEST_F(CountryCatalogueTest, FetchesTheContinentListing) {
  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  Result<CountryList> list = catalogue_.GetContinentCountries("europe");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((*list)->front().file_url, "http://127.0.0.1:9/europe/germany-latest.osm.pbf");
  ASSERT_EQ(http_.requests().size(), 1u);
  const HttpRequest sent = http_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, "http://127.0.0.1:9/europe/");
  // The default timeout, as the fixture passes none.
  EXPECT_EQ(sent.timeout, 30s);
  EXPECT_TRUE(sent.headers.empty());
}

TEST_F(CountryCatalogueTest, ServesAListForAnHour) {
  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  CountryList first = *catalogue_.GetContinentCountries("europe");
  // One second short of the hour the list is still served; the further second below makes its age
  // exactly one hour, which already counts as expired.
  clock_.Advance(1h - 1s);
  EXPECT_EQ(*catalogue_.GetContinentCountries("europe"), first);  // the very same list
  EXPECT_EQ(http_.requests().size(), 1u);

  http_.SetAnswer(Serve(200, Listing("france-latest.osm.pbf")));
  clock_.Advance(1s);
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"france-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
  // The hour runs from the second fetch: 1:59:59 after the start, the list is 59:59 old and still
  // served.
  clock_.Advance(1h - 1s);
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"france-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
}

TEST_F(CountryCatalogueTest, CachesEachContinentApart) {
  http_.SetAnswer([](const HttpRequest& r) -> Result<HttpResponse> {
    std::string file =
        r.url.ends_with("/asia/") ? "japan-latest.osm.pbf" : "germany-latest.osm.pbf";
    return HttpResponse{200, Listing(file), std::nullopt};
  });
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"germany-latest.osm.pbf"});
  EXPECT_EQ(Get("asia"), std::vector<std::string>{"japan-latest.osm.pbf"});
  // The fetch for asia has not displaced the list of europe: three lookups, two requests.
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"germany-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
}

TEST_F(CountryCatalogueTest, AsksAgainForAnEmptyListingAfterAMinute) {
  // A mirror still being filled, or one whose listing is not read.
  http_.SetAnswer(Serve(200, "<table><tr><td>nothing here</td></tr></table>"));
  EXPECT_TRUE(Get("europe").empty());
  // An empty list is served for 59 seconds and fetched again at exactly 60, so a mirror that fills
  // up shows soon, without a request for each lookup until then.
  clock_.Advance(1min - 1s);
  EXPECT_TRUE(Get("europe").empty());
  EXPECT_EQ(http_.requests().size(), 1u);

  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  clock_.Advance(1s);
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"germany-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
  // A list with extracts is kept for the hour.
  clock_.Advance(1h - 1s);
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"germany-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
}

TEST_F(CountryCatalogueTest, RejectsUnknownContinentsWithoutFetching) {
  // Ids are matched exactly: an upper-case letter, a trailing slash or the id of a country makes
  // them unknown.
  for (const std::string id : {"Europe", "planet", "", "europe/", "germany"}) {
    Result<CountryList> list = catalogue_.GetContinentCountries(id);
    ASSERT_FALSE(list.ok()) << id;
    EXPECT_EQ(list.error().message(), "unknown continent: " + id);
  }
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(CountryCatalogueTest, ReportsFailedFetches) {
  const Error transport = Error::New("GET \"http://127.0.0.1:9/europe/\": Connection refused");
  const Error broken = Error::New("GET \"http://127.0.0.1:9/europe/\": Transferred a partial file");
  struct Case {
    Result<HttpResponse> answer;
    std::string want;
    std::optional<Error> cause;
  };
  // The status is judged before the body: the 500 answer has a readable listing and a broken body,
  // yet the error is "HTTP 500" with no cause. With status 200, a broken body fails the fetch, and
  // the part received is not parsed.
  const Case cases[] = {
      {transport,
       "failed to fetch countries for europe: HTTP request failed: " + transport.message(),
       transport},
      {HttpResponse{404, "not found", std::nullopt},
       "failed to fetch countries for europe: HTTP 404", std::nullopt},
      {HttpResponse{500, Listing("germany-latest.osm.pbf"), broken},
       "failed to fetch countries for europe: HTTP 500", std::nullopt},
      {HttpResponse{200, "<table><tr>", broken},
       "failed to fetch countries for europe: read body failed: " + broken.message(), broken},
  };
  for (const Case& c : cases) {
    http_.SetAnswer([&](const HttpRequest&) { return c.answer; });
    // The same continent serves for all cases because a failure is not stored, so each pass sends
    // a new request.
    Result<CountryList> list = catalogue_.GetContinentCountries("europe");
    ASSERT_FALSE(list.ok()) << c.want;
    EXPECT_EQ(list.error().message(), c.want);
    if (c.cause) {
      EXPECT_TRUE(list.error().Is(*c.cause)) << c.want;
    }
  }
}

TEST_F(CountryCatalogueTest, FailedFetchStoresNothing) {
  http_.SetAnswer(Serve(404, ""));
  EXPECT_FALSE(catalogue_.GetContinentCountries("europe").ok());
  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  // The clock has not moved since the failure, so not even a short wait follows a failed fetch.
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"germany-latest.osm.pbf"});
  EXPECT_EQ(http_.requests().size(), 2u);
}

TEST_F(CountryCatalogueTest, ServesNoStaleListWhenTheRefetchFails) {
  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  EXPECT_EQ(Get("europe").size(), 1u);
  clock_.Advance(1h);
  http_.SetAnswer(Serve(404, ""));
  Result<CountryList> list = catalogue_.GetContinentCountries("europe");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "failed to fetch countries for europe: HTTP 404");
  // Still stale: the next request fetches again.
  http_.SetAnswer(Serve(200, Listing("france-latest.osm.pbf")));
  EXPECT_EQ(Get("europe"), std::vector<std::string>{"france-latest.osm.pbf"});
  // The first list, the failed fetch and the fetch after it.
  EXPECT_EQ(http_.requests().size(), 3u);
}

TEST_F(CountryCatalogueTest, ConcurrentLookupsAndRefreshes) {
  http_.SetAnswer(Serve(200, Listing("germany-latest.osm.pbf")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        Result<CountryList> list = catalogue_.GetContinentCountries(t % 2 == 0 ? "europe" : "asia");
        EXPECT_TRUE(list.ok() && (*list)->size() == 1);
        // Ten times per thread, at i = 0, 20, up to 180, so 40 steps or 20 hours of fake time in
        // all. The lists thus expire again and again while other threads read them.
        if (i % 20 == 0) clock_.Advance(30min);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(CountryCatalogue, TimesOutOnAServerThatNeverAnswers) {
  testing::FakeHttpServer server(
      [](const testing::FakeRequest&) { return testing::FakeReply{.hang = true}; });
  CurlHttpClient http;
  // The fourth argument replaces the 30s default, so the test ends soon. Just the start of the
  // message is compared, since the rest is worded by the HTTP client.
  CountryCatalogue catalogue(server.url() + "/", &http, SystemClock(), 200ms);
  Result<CountryList> list = catalogue.GetContinentCountries("europe");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().message().starts_with(
      "failed to fetch countries for europe: HTTP request failed: "))
      << list.error().message();
}

TEST(CountryCatalogue, ListsTheContinentsUnderTheExtractServer) {
  // Listing the continents needs neither a client nor a clock, hence the null pointers.
  CountryCatalogue catalogue("http://127.0.0.1:9/", nullptr, nullptr);
  std::vector<std::string> urls;
  for (const Continent& c : catalogue.continents()) urls.push_back(c.index_url);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "http://127.0.0.1:9/africa/", "http://127.0.0.1:9/antarctica/",
                      "http://127.0.0.1:9/asia/", "http://127.0.0.1:9/australia-oceania/",
                      "http://127.0.0.1:9/central-america/", "http://127.0.0.1:9/europe/",
                      "http://127.0.0.1:9/north-america/", "http://127.0.0.1:9/south-america/"}));
  EXPECT_EQ(EncodeJson(catalogue.continents()[3].ToJson()),
            R"({"id":"australia-oceania","name":"大洋洲","name_en":"Australia \u0026 Oceania",)"
            R"("index_url":"http://127.0.0.1:9/australia-oceania/","size":"1.4 GB"})");
}

}  // namespace
}  // namespace mapkeeper
