// The catalogue endpoints of the real binary, against a real Apache
// directory index and a scripted extract server.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/fake_http_server.h"
#include "support/http_fetch.h"
#include "support/process.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadTestdata(const std::string& name) {
  return ReadWholeFile(std::string(MAPKEEPER_TESTDATA) + "/" + name);
}

// The search resumes behind the inserted text, so a replacement that contains "from" is not
// replaced again. "from" must not be empty: find() would match at each position without consuming
// anything, and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Sets the modification time of "path" to "utc" ("YYYY-MM-DD HH:MM:SS").
void Touch(const std::string& path, const char* utc) {
  // strptime() fills only the fields its format names, so the others have to start at zero.
  std::tm tm{};
  ASSERT_NE(strptime(utc, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << utc;
  // timegm() reads the fields as UTC whatever the zone of the test process; mktime() would shift
  // them by the local offset. Apache is started with TZ=UTC, so its listing shows the same minutes
  // as the table in MakeTree().
  const time_t t = timegm(&tm);
  const timespec times[2] = {{t, 0}, {t, 0}};  // access and modification
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Apache on 127.0.0.1 serving the index of a "europe/" directory of sparse
// extract files, laid out as on the extract server. Started in the
// foreground, so the test owns its process and stops it by its PID.
class ApacheExtractServer {
 public:
  ApacheExtractServer() {
    // Apache's workers run as www-data: they must reach the served tree.
    chmod(dir_.path().c_str(), 0711);
    // The tree has to be complete before the first Start(), and it is built once: further attempts
    // change only the port and the configuration.
    MakeTree(dir_.Join("www/europe"));
    const int kAttempts = 3;  // another process may take the free port first
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Each attempt asks for a new port, because the last one may now belong to another process.
      // Start() reads port_, so it is set first.
      port_ = FreePort();
      if (Start()) return;
    }
    // Reported without stopping, since a constructor cannot use the ASSERT macros, which return a
    // value-less result. The test goes on and its own checks then fail too.
    ADD_FAILURE() << "apache2 did not listen: " << ReadWholeFile(dir_.Join("stderr.log"))
                  << ReadWholeFile(dir_.Join("error.log"));
  }

  // The base URL, ending in "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Builds names that should be listed next to names that should not. The expected reply holds the
  // .osm.pbf files only, so the .bz2, .poly and .md5 files and the updates directory are there to
  // be left out. Of the two dated Germany files it has just the newer, 240101, beside "latest".
  static void MakeTree(const std::string& dir) {
    struct File {
      const char* name;
      // Wider than 32 bits: the .bz2 entry of 7300000000 bytes exceeds 4294967295.
      uintmax_t size;
      const char* mtime;
    };
    const File kFiles[] = {
        {"germany-latest.osm.pbf", 4187593113, "2024-06-12 21:21:07"},
        {"germany-230101.osm.pbf", 3955000000, "2023-01-02 08:04:13"},
        {"germany-240101.osm.pbf", 4100000000, "2024-01-02 07:45:59"},
        {"germany-latest.osm.bz2", 7300000000, "2024-06-13 02:11:30"},
        {"us-northeast-latest.osm.pbf", 648019968, "2024-06-12 20:58:02"},
        {"bosnia-herzegovina-latest.osm.pbf", 74448896, "2024-06-12 20:41:55"},
        {"taiwan-latest.osm.pbf", 327155712, "2024-06-12 21:05:19"},
        {"germany.poly", 61900, "2021-11-05 10:18:00"},
    };
    // Creates the missing parents as well, "www" and "europe" included, so it comes before the
    // files are written.
    std::filesystem::create_directories(dir + "/germany-updates");
    for (const File& f : kFiles) {
      std::string path = dir + "/" + f.name;
      // resize_file() works only on an existing file, hence the empty one first.
      ReplaceFile(path, "");
      std::filesystem::resize_file(path, f.size);  // sparse: takes no disk space
      // Comes after the resize, which would set the modification time to now.
      Touch(path, f.mtime);
    }
    ReplaceFile(dir + "/germany-latest.osm.pbf.md5",
                "0123456789abcdef0123456789abcdef  germany-latest.osm.pbf\n");
    Touch(dir + "/germany-latest.osm.pbf.md5", "2024-06-12 21:22:41");
    // Nothing is written into this directory afterwards, as a new entry would move its
    // modification time.
    Touch(dir + "/germany-updates", "2024-06-13 03:05:00");
  }

  static void ReplaceFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on the file
    // before a caller resizes or touches it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // Starts apache2 on port_; false when it does not listen there itself.
  bool Start() {
    // The template is filled in anew for each attempt, since "@PORT@" differs from one to the
    // next.
    std::string conf = ReadTestdata("listing/apache-test.conf");
    conf = ReplaceAll(conf, "@SERVER_ROOT@", dir_.path());
    conf = ReplaceAll(conf, "@DOCROOT@", dir_.Join("www"));
    conf = ReplaceAll(conf, "@PORT@", std::to_string(port_));
    std::string conf_path = dir_.Write("apache-test.conf", conf);

    ChildProcess::Options options;
    options.argv = {"apache2", "-f", conf_path, "-X"};
    options.env = {{"TZ", "UTC"}};  // the listing shows times in the server's zone
    options.stderr_path = dir_.Join("stderr.log");
    // The new process object is built before the assignment destroys that of a failed attempt.
    process_ = std::make_unique<ChildProcess>(options);
    // Waits up to 10 s, so three failing attempts can hold up the test for half a minute.
    return process_->WaitUntilListening(port_, 10s);
  }

  // Members are destroyed in reverse order: process_ goes first, while the directory with its
  // configuration and served files still exists.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

TEST(ContinentCountries, ListsTheExtractsOfARealApacheIndex) {
  // Declared before the service, which needs its URL at start and is destroyed before it.
  ApacheExtractServer apache;
  Service service({.env = {{"EXTRACT_SERVER_URL", apache.url()}}});

  FetchResult r = Fetch(service.port(), "GET", "/v1/api/continents/europe/countries");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The rows are ordered by English name, not by file name: "China Taiwan" comes before "Germany"
  // although taiwan-latest sorts behind it. Equal names follow the file name, 240101 before
  // latest. The sizes are those Apache prints in powers of 1024: 74448896 / 1048576 = 71M, and
  // 4187593113 / 1073741824 = 3.9G.
  const std::string want =
      R"({"continent_id":"europe","countries":[)"
      R"({"name":"Bosnia Herzegovina","name_zh":"波黑",)"
      R"("file_url":"@BASE@europe/bosnia-herzegovina-latest.osm.pbf","size":"71M",)"
      R"("updated_at":"2024-06-12 20:41","filename":"bosnia-herzegovina-latest.osm.pbf"},)"
      R"({"name":"China Taiwan","name_zh":"中国台湾",)"
      R"("file_url":"@BASE@europe/taiwan-latest.osm.pbf",)"
      R"("size":"312M","updated_at":"2024-06-12 21:05","filename":"taiwan-latest.osm.pbf"},)"
      R"({"name":"Germany","name_zh":"德国","file_url":"@BASE@europe/germany-240101.osm.pbf",)"
      R"("size":"3.8G","updated_at":"2024-01-02 07:45","filename":"germany-240101.osm.pbf"},)"
      R"({"name":"Germany","name_zh":"德国","file_url":"@BASE@europe/germany-latest.osm.pbf",)"
      R"("size":"3.9G","updated_at":"2024-06-12 21:21","filename":"germany-latest.osm.pbf"},)"
      R"({"name":"Us Northeast","name_zh":"美国东北部",)"
      R"("file_url":"@BASE@europe/us-northeast-latest.osm.pbf",)"
      R"("size":"618M","updated_at":"2024-06-12 20:58","filename":"us-northeast-latest.osm.pbf"}]})"
      "\n";
  // The port is known only at run time, so the expected text carries a marker for the base URL.
  EXPECT_EQ(r.body, ReplaceAll(want, "@BASE@", apache.url()));
}

//----

// The service against a scripted extract server whose continents each
// misbehave in their own way.
class CatalogueEndpoints : public ::testing::Test {
 protected:
  // The target has to match exactly, with both slashes. It decides the reply by continent, so one
  // server can offer good, empty, broken and absent listings at once.
  static FakeReply Answer(const FakeRequest& request) {
    if (request.target == "/europe/")
      return {.body = ReadTestdata("listing/apache-autoindex.html")};
    if (request.target == "/antarctica/")
      return {.body = ReadTestdata("listing/nginx-autoindex.html")};
    // Only the link to the parent directory, so the page is a valid listing with nothing to list.
    if (request.target == "/australia-oceania/")
      return {.body = "<html><body><pre><a href=\"../\">../</a>\n</pre></body></html>"};
    // Sent through "raw" to keep the false header: 11 bytes of body follow where 5000 are
    // announced, which the client must see as a failed read, not as a short page.
    if (request.target == "/africa/") {
      // The body breaks off long before its announced length.
      return {.raw =
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                  "5000\r\n\r\n<table><tr>"};
    }
    // "/asia/" ends here, and AnswersBadRequestWithTheError counts on its 404.
    return {.status = 404, .body = "not found"};
  }

  FetchResult Get(const std::string& target) { return Fetch(service_.port(), "GET", target); }

  // Has to stay above service_, whose initializer calls extracts_.url(). That URL has no final
  // slash, so one is added there, unlike ApacheExtractServer::url(), which brings its own.
  FakeHttpServer extracts_{Answer};
  Service service_{{.env = {{"EXTRACT_SERVER_URL", extracts_.url() + "/"}}}};
};

TEST_F(CatalogueEndpoints, ListsTheContinents) {
  FetchResult r = Get("/v1/api/continents");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const std::string want =
      R"({"continents":[)"
      R"({"id":"africa","name":"非洲","name_en":"Africa",)"
      R"("index_url":"@BASE@africa/","size":"7.4 GB"},)"
      R"({"id":"antarctica","name":"南极洲","name_en":"Antarctica",)"
      R"("index_url":"@BASE@antarctica/","size":"31.5 MB"},)"
      R"({"id":"asia","name":"亚洲","name_en":"Asia","index_url":"@BASE@asia/","size":"14.8 GB"},)"
      R"({"id":"australia-oceania","name":"大洋洲","name_en":"Australia \u0026 Oceania",)"
      R"("index_url":"@BASE@australia-oceania/","size":"1.4 GB"},)"
      R"({"id":"central-america","name":"中美洲","name_en":"Central America",)"
      R"("index_url":"@BASE@central-america/","size":"736 MB"},)"
      R"({"id":"europe","name":"欧洲","name_en":"Europe",)"
      R"("index_url":"@BASE@europe/","size":"32.0 GB"},)"
      R"({"id":"north-america","name":"北美洲","name_en":"North America",)"
      R"("index_url":"@BASE@north-america/","size":"17.7 GB"},)"
      R"({"id":"south-america","name":"南美洲","name_en":"South America",)"
      R"("index_url":"@BASE@south-america/","size":"3.7 GB"}]})"
      "\n";
  EXPECT_EQ(r.body, ReplaceAll(want, "@BASE@", extracts_.url() + "/"));
  // The sizes and names are thus the service's own and not read from the extract server.
  EXPECT_TRUE(extracts_.requests().empty());
}

TEST_F(CatalogueEndpoints, ReadsOnlyTheFirstSegmentAsTheID) {
  // The first request fills the cache that the loop below reads from.
  FetchResult with = Get("/v1/api/continents/europe/countries");
  EXPECT_EQ(with.status, 200);
  EXPECT_TRUE(with.body.starts_with(
      R"({"continent_id":"europe","countries":[{"name":"Bosnia Herzegovina",)"))
      << with.body;
  for (const char* target : {"/v1/api/continents/europe", "/v1/api/continents/europe/",
                             "/v1/api/continents/europe/x/y"}) {
    FetchResult r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, with.body) << target;
  }
  // Four requests to the service, one to the extract server.
  EXPECT_EQ(extracts_.requests().size(), 1u);  // the others came from the cache
}

TEST_F(CatalogueEndpoints, ListsAnNginxIndexAsAnApacheOne) {
  // The two pages list the same tree.
  FetchResult apache = Get("/v1/api/continents/europe/countries");
  FetchResult nginx = Get("/v1/api/continents/antarctica/countries");
  EXPECT_EQ(nginx.status, 200);
  // Without this, two listings that both lack the extracts could still match each other below.
  ASSERT_NE(apache.body.find("us-northeast-latest.osm.pbf"), std::string::npos) << apache.body;
  // The continent appears in "continent_id" and in each file URL; replacing it in both has to give
  // the other reply exactly.
  EXPECT_EQ(nginx.body, ReplaceAll(apache.body, "europe", "antarctica"));
}

TEST_F(CatalogueEndpoints, WritesNullForAListingWithoutExtracts) {
  FetchResult r = Get("/v1/api/continents/australia-oceania/countries");
  EXPECT_EQ(r.status, 200);
  // The list is null rather than [], and the status is still 200: a listing without extracts is no
  // error.
  EXPECT_EQ(r.body, "{\"continent_id\":\"australia-oceania\",\"countries\":null}\n");
}

TEST_F(CatalogueEndpoints, AnswersBadRequestWithTheError) {
  struct Case {
    const char* target;
    // A std::string because the africa message contains the server's port, which is known only at
    // run time.
    std::string error;  // the whole message, or its start when "prefix"
    bool prefix = false;
  };
  // "Europe" shows that IDs are case-sensitive, and the percent-encoded one that the message
  // quotes the decoded text. The africa URL stands in JSON-escaped quotes, hence the backslashes
  // in the expected body.
  const Case cases[] = {
      {"/v1/api/continents/", "Continent ID is required"},
      {"/v1/api/continents/Europe/countries", "unknown continent: Europe"},
      {"/v1/api/continents/planet", "unknown continent: planet"},
      {"/v1/api/continents/%E6%AC%A7%E6%B4%B2/countries", "unknown continent: 欧洲"},
      {"/v1/api/continents/asia/countries", "failed to fetch countries for asia: HTTP 404"},
      {"/v1/api/continents/africa/countries",
       "failed to fetch countries for africa: read body failed: GET \\\"" + extracts_.url() +
           "/africa/\\\": ",
       true},
  };
  for (const Case& c : cases) {
    FetchResult r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    // Left open after the message, so that it serves as a prefix; the exact comparison adds the
    // closing quote, brace and newline.
    std::string want = R"({"error":")" + c.error;
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(want)) << r.body;
    } else {
      EXPECT_EQ(r.body, want + "\"}\n");
    }
  }
  // Unknown IDs are refused without asking the extract server.
  std::vector<std::string> asked;
  for (const FakeRequest& request : extracts_.requests()) asked.push_back(request.target);
  // In the order of the cases, and each once, so a failed fetch is not repeated either.
  EXPECT_EQ(asked, (std::vector<std::string>{"/asia/", "/africa/"}));
}

TEST_F(CatalogueEndpoints, RefusesMethodsOtherThanGet) {
  // The unknown "Europe" and the empty ID get 405 here and not 400, so the method is checked
  // before the ID.
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "/v1/api/continents"},
      {"POST", "/v1/api/continents/"},
      {"POST", "/v1/api/continents/europe/countries"},
      {"DELETE", "/v1/api/continents/Europe/countries"},
      {"PUT", "/v1/api/continents"},
  };
  for (const auto& [method, target] : cases) {
    FetchResult r = Fetch(service_.port(), method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Method not allowed\n");
  }
  EXPECT_TRUE(extracts_.requests().empty());
}

}  // namespace
}  // namespace mapkeeper::testing
