/*
 * Checks how a downloaded extract is verified: hashing the local file, deriving the MD5 file's URL
 * from the extract's URL, and fetching that MD5 file to compare digests. Outcomes that depend on
 * the answer alone use a scripted HTTP client. Redirects and the size limit involve the HTTP
 * client itself, so those tests run CurlHttpClient against local servers. Failures come back as a
 * Status whose exact text is compared.
 */
#include "region/md5_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_http_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpClient;
using testing::TempDir;

// MD5 of "hello\n".
const char kHello[] = "b1946ac92492d2347c6235b4d2611184";

TEST(Md5OfFile, HashesTheWholeFile) {
  TempDir dir;
  EXPECT_EQ(*md5OfFile(dir.Write("hello", "hello\n")), kHello);
  // An empty file is hashed like any other and is not an error; this is the MD5 of no bytes.
  EXPECT_EQ(*md5OfFile(dir.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  // More than one read block.
  EXPECT_EQ(*md5OfFile(dir.Write("big", std::string(3 << 20, 'a'))),
            "6a11a8872b36343799a15617bea78cef");
}

TEST(VerifyMD5, OutcomesOfTheFetchAndTheHash) {
  TempDir dir;
  const std::string file = dir.Write("x.osm.pbf", "hello\n");
  // A directory can be opened but not read, which leads to the read error instead of the open
  // error.
  std::filesystem::create_directory(dir.Join("a-directory"));
  struct Case {
    // Either an answer or an error for a request that got none. The third field of an answer is an
    // error met while reading its body.
    Result<HttpResponse> answer;
    std::string local;
    std::string error;  // "" for success
  };
  // The first word of the body must be exactly 32 hex digits in either letter case, so 31 or 33
  // digits, a "g" or a trailing comma are rejected. The error then says only that there is no
  // digest and does not quote the body. A 403 counts as a missing MD5 file just as a 404 does,
  // while a 500 is an error of its own. A body cut off by a read error is reported as such, even
  // with status 200.
  const Case cases[] = {
      {HttpResponse{200, std::string(kHello) + "  x.osm.pbf\n", std::nullopt}, file, ""},
      {HttpResponse{200, "  B1946AC92492D2347C6235B4D2611184\n", std::nullopt}, file, ""},
      {HttpResponse{200, "0123456789abcdef0123456789abcdef  x.osm.pbf\n", std::nullopt}, file,
       std::string("expected 0123456789abcdef0123456789abcdef, got ") + kHello},
      {HttpResponse{404, "", std::nullopt}, file, "MD5 file not found on server"},
      {HttpResponse{403, "", std::nullopt}, file, "MD5 file not found on server"},
      {HttpResponse{500, "oops", std::nullopt}, file, "MD5 file HTTP 500"},
      {HttpResponse{200, " \n\t", std::nullopt}, file, "MD5 file is empty"},
      {HttpResponse{200, "<html>internal page</html>", std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, R"({"jsonrpc":"2.0","result":"secret"})", std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, std::string(kHello).substr(1), std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, std::string(kHello) + "0  x.osm.pbf", std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, "b1946ac92492d2347c6235b4d261118g", std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, std::string(kHello) + ",x.osm.pbf", std::nullopt}, file,
       "MD5 file holds no MD5 digest"},
      {HttpResponse{200, "b19", Error::New("connection reset")}, file,
       "failed to read MD5 file: connection reset"},
      {Error::New("GET http://x/x.osm.pbf.md5: timed out"), file,
       "failed to fetch MD5 file: GET http://x/x.osm.pbf.md5: timed out"},
      {HttpResponse{200, kHello, std::nullopt}, dir.Join("missing"),
       "failed to open local file: open " + dir.Join("missing") + ": No such file or directory"},
      {HttpResponse{200, kHello, std::nullopt}, dir.Join("a-directory"),
       "failed to compute MD5: read " + dir.Join("a-directory") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    FakeHttpClient http;
    http.SetAnswer([&](const HttpRequest&) { return c.answer; });
    Status s = verifyMD5(http, "http://x/x.osm.pbf.md5", c.local, std::chrono::seconds(30));
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.local;
    // There is a single request whatever the answer, so nothing is retried. The assertion also
    // guards the indexing below.
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].url, "http://x/x.osm.pbf.md5");
    EXPECT_EQ(http.requests()[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(http.requests()[0].redirects, RedirectPolicy::kSameOrigin);
  }
}

TEST(VerifyMD5, FollowsRedirectsOnlyWithinTheServer) {
  TempDir dir;
  const std::string file = dir.Write("x.osm.pbf", "hello\n");
  // Serves the matching digest, so a redirect followed to this server would make the check succeed
  // and be noticed.
  testing::FakeHttpServer elsewhere([](const testing::FakeRequest&) {
    return testing::FakeReply{.body = std::string(kHello) + "  x.osm.pbf\n"};
  });
  // Only /moved.md5 is redirected within this server; other paths lead to the second server, which
  // differs in its port.
  testing::FakeHttpServer server([&](const testing::FakeRequest& r) {
    if (r.target == "/mirror/x.osm.pbf.md5") return testing::FakeReply{.body = kHello};
    const std::string to =
        r.target == "/moved.md5" ? "/mirror/x.osm.pbf.md5" : elsewhere.url() + "/";
    return testing::FakeReply{.status = 302, .headers = {{"Location", to}}};
  });
  CurlHttpClient http;
  Status moved = verifyMD5(http, server.url() + "/moved.md5", file, std::chrono::seconds(60));
  EXPECT_TRUE(moved.ok()) << moved.error().message();
  const std::string away = server.url() + "/away.md5";
  Status refused = verifyMD5(http, away, file, std::chrono::seconds(60));
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "failed to fetch MD5 file: GET \"" + away + "\": redirect to another port refused");
  // The redirect is refused before any request goes out, not after the answer has been read.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(VerifyMD5, ReadsAnMD5FileOfUpToFourKiB) {
  TempDir dir;
  const std::string file = dir.Write("x.osm.pbf", "hello\n");
  const std::string line = std::string(kHello) + "  x.osm.pbf\n";
  // Captured by reference by the server's handler, so it must be set before each check.
  size_t size = 0;
  testing::FakeHttpServer server([&](const testing::FakeRequest&) {
    // The line is 44 bytes long, so a size of 4096 adds 4052 line feeds. The digest at the front
    // stays valid at either size.
    return testing::FakeReply{.body = line + std::string(size - line.size(), '\n')};
  });
  CurlHttpClient http;
  const std::string url = server.url() + "/x.osm.pbf.md5";
  size = 4096;
  Status whole = verifyMD5(http, url, file, std::chrono::seconds(60));
  EXPECT_TRUE(whole.ok()) << whole.error().message();
  // One byte over the limit fails the whole check, although the digest lies well within the first
  // 4096 bytes.
  size = 4097;
  Status cut = verifyMD5(http, url, file, std::chrono::seconds(60));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(),
            "failed to read MD5 file: GET \"" + url + "\": response body larger than 4096 bytes");
}

TEST(Md5URL, FromThePathAloneAndOnlyForAFile) {
  struct Case {
    const char* url;
    std::optional<std::string> md5;
    std::optional<std::string> beside;  // of the file "a b.pbf"
  };
  // The query and fragment are dropped before the last slash is looked for, so the slashes in
  // "?u=/y/z#f/g" do not count. User, password and port are kept. The second URL replaces the last
  // path component with the given name, its space written as %20.
  const Case cases[] = {
      {"http://e/d/x.pbf", "http://e/d/x.pbf.md5", "http://e/d/a%20b.pbf.md5"},
      {"http://e/d/x.pbf?", "http://e/d/x.pbf.md5", "http://e/d/a%20b.pbf.md5"},
      {"http://e/d/x.pbf?x=", "http://e/d/x.pbf.md5", "http://e/d/a%20b.pbf.md5"},
      {"http://e/d/x.pbf#", "http://e/d/x.pbf.md5", "http://e/d/a%20b.pbf.md5"},
      {"http://e/d/x.torrent?u=/y/z#f/g", "http://e/d/x.torrent.md5", "http://e/d/a%20b.pbf.md5"},
      {"http://u:p@e:8080/x", "http://u:p@e:8080/x.md5", "http://u:p@e:8080/a%20b.pbf.md5"},
      // No file: the MD5 URL would be another host, or a directory's page.
      {"http://e", std::nullopt, std::nullopt},
      {"http://e?x=/y", std::nullopt, std::nullopt},
      {"http://e#/y", std::nullopt, std::nullopt},
      {"http://e/", std::nullopt, std::nullopt},
      {"http://e/d/?x", std::nullopt, std::nullopt},
      {"file.pbf", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(md5URLOf(c.url), c.md5) << c.url;
    EXPECT_EQ(md5URLBeside(c.url, "a b.pbf"), c.beside) << c.url;
  }
}

// A same-origin redirect may lead to any page of the server: a 32-digit
// first word read there is never repeated.
TEST(VerifyMD5, NeverRepeatsADigestReadFromAnythingButAnMD5File) {
  TempDir dir;
  const std::string file = dir.Write("x.osm.pbf", "hello\n");
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // Both checks below are redirected within this server, one to a plain page and the other to an
  // MD5 file, and both end at the same digest.
  testing::FakeHttpServer server([&](const testing::FakeRequest& r) {
    if (r.target == "/secret") return testing::FakeReply{.body = secret + "\n"};
    if (r.target == "/other.md5") return testing::FakeReply{.body = secret + "  x.osm.pbf\n"};
    const std::string to = r.target == "/to-md5.md5" ? "/other.md5" : "/secret";
    return testing::FakeReply{.status = 302, .headers = {{"Location", to}}};
  });
  CurlHttpClient http;
  // Ends at /secret. The mismatch is reported with the local file's digest alone.
  Status page = verifyMD5(http, server.url() + "/x.osm.pbf.md5", file, std::chrono::seconds(60));
  EXPECT_EQ(page.ok() ? "" : page.error().message(),
            std::string("published MD5 digest does not match, got ") + kHello);
  // Ends at /other.md5, so the digest found there may be named in the error.
  Status md5 = verifyMD5(http, server.url() + "/to-md5.md5", file, std::chrono::seconds(60));
  EXPECT_EQ(md5.ok() ? "" : md5.error().message(), "expected " + secret + ", got " + kHello);
}

TEST(VerifyMD5, MissingFileIsTheSentinel) {
  FakeHttpClient http;
  http.SetAnswer(FakeHttpClient::Serve(404, ""));
  // The local file does not exist either, yet the missing MD5 file is what gets reported, so the
  // fetch is judged before the file is opened.
  Status s = verifyMD5(http, "http://x/a.md5", "/nonexistent", std::chrono::seconds(1));
  ASSERT_FALSE(s.ok());
  // Callers recognise this case by the error's identity and not by its text, because they accept
  // the extract when no MD5 file exists.
  EXPECT_TRUE(s.error().Is(errMD5NotFound));
}

}  // namespace
}  // namespace mapkeeper
