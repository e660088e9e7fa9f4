/*
 * Checks the path from a web server's directory page to a list of map extracts. A page is read row
 * by row, or line by line where it has no table rows; names are made from file names and looked up
 * in a table of Chinese names, and older snapshots are dropped before the list is sorted. The
 * tests take these steps one at a time, then whole pages from Apache and nginx that must give the
 * same list, and last a fetch over HTTP with its size limit.
 */
#include "catalogue/country_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_http_server.h"

namespace mapkeeper {
namespace {

// Opened as binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, so callers check what they got.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(MAPKEEPER_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Filenames(const std::vector<CountryEntry>& entries) {
  std::vector<std::string> names;
  for (const CountryEntry& e : entries) names.push_back(e.filename);
  return names;
}

// One row of an Apache table listing, as mod_autoindex writes it.
std::string Row(const std::string& href, const std::string& date, const std::string& size) {
  // The row is one line, and the caller pads the size with blanks as a real listing does.
  return R"(<tr><td valign="top"><img src="/icons/unknown.gif" alt="[   ]"></td><td><a href=")" +
         href + R"(">)" + href + R"(</a></td><td align="right">)" + date +
         R"(  </td><td align="right">)" + size + "</td><td>&nbsp;</td></tr>\n";
}

TEST(extractCountryName, MakesDisplayNamesFromFileNames) {
  // The ending ".osm.pbf" goes first, then a date code of exactly six digits, then "-latest";
  // dashes become blanks and words get a capital. So "germany-latest-230101.osm.pbf" shrinks to
  // "germany-latest", then to "germany". With ".osm.bz2" the ending stays, "-latest" is no longer
  // last, and both remain in the name. "latest.osm.pbf" has no dash before the word and stays
  // "Latest".
  const std::pair<std::string, std::string> cases[] = {
      {"germany-latest.osm.pbf", "Germany"},
      {"germany-230101.osm.pbf", "Germany"},
      {"bosnia-herzegovina-latest.osm.pbf", "Bosnia Herzegovina"},
      {"us-northeast-latest.osm.pbf", "Us Northeast"},
      {"taiwan-latest.osm.pbf", "China Taiwan"},
      {"taiwan-230101.osm.pbf", "China Taiwan"},
      {"china-taiwan-latest.osm.pbf", "China Taiwan"},
      {"germany-latest-230101.osm.pbf", "Germany"},    // date code first, then "-latest"
      {"germany-1230101.osm.pbf", "Germany 1230101"},  // seven digits are no date code
      {"germany-23010.osm.pbf", "Germany 23010"},
      {"germany-latest.osm.bz2", "Germany Latest.osm.bz2"},
      {"a--b-latest.osm.pbf", "A  B"},  // empty words stay
      {"-x-", " X "},
      {"nORTH-kOREA", "NORTH KOREA"},  // only first letters change
      {"latest.osm.pbf", "Latest"},
      {"", ""},
  };
  for (const auto& [filename, want] : cases)
    EXPECT_EQ(extractCountryName(filename), want) << filename;
}

TEST(countryNameZH, HoldsEveryNameAsFileNamesSpellIt) {
  const auto& names = countryNameZH();
  // Pins the size of the table: adding or removing a name means changing this number.
  EXPECT_EQ(names.size(), 225u);
  // A round trip: "Us Pacific" becomes "us-pacific-latest.osm.pbf" and must come back as "Us
  // Pacific". A key with other capitals or punctuation would never be found for a file name.
  for (const auto& [english, chinese] : names) {
    EXPECT_FALSE(chinese.empty()) << english;
    if (english == "Taiwan") continue;  // file names spell it "China Taiwan"
    // The file name an extract of this name has on the extract server.
    std::string file = english;
    // The cast to unsigned char is needed because std::tower-case functions such as std::tolower
    // are undefined for negative values.
    for (char& c : file)
      c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(extractCountryName(file + "-latest.osm.pbf"), english);
  }
  // Several places have two names here, such as "Czechia" and "Czech Republic", and both must lead
  // to the same Chinese name.
  const std::pair<std::string, std::string> spot_checks[] = {
      {"Congo Brazzaville", "刚果(布)"},
      {"Congo Democratic Republic", "刚果(金)"},
      {"Guernsey Jersey", "根西岛-泽西岛"},
      {"Malaysia Singapore Brunei", "马来西亚-新加坡-文莱"},
      {"China Taiwan", "中国台湾"},
      {"Taiwan", "中国台湾"},
      {"Czech Republic", "捷克"},
      {"Czechia", "捷克"},
      {"East Timor", "东帝汶"},
      {"Timor Leste", "东帝汶"},
      {"Great Britain", "英国"},
      {"United Kingdom", "英国"},
      {"Saint Helena Ascension And Tristan Da Cunha", "圣赫勒拿"},
      {"Us Pacific", "美国太平洋区"},
      {"Gcc States", "海湾合作委员会国家"},
      {"Macedonia", "北马其顿"},
      {"Dach", "德语区"},
      {"Sea", "东南亚"},
  };
  for (const auto& [english, chinese] : spot_checks) {
    auto it = names.find(english);
    ASSERT_NE(it, names.end()) << english;
    EXPECT_EQ(it->second, chinese) << english;
  }
}

TEST(deduplicateCountries, KeepsTheNewestSnapshotBesideTheLatestFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> in;  // file name, size
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A "-latest" file and the dated snapshots of one extract are kept apart, so at most one of each
  // remains. Among the snapshots the higher date code wins, 240101 over 230101; a file without a
  // code loses to any snapshot, and on a tie the first one stays. In the first case both entries
  // are named "Germany", and the snapshot comes out first although the input had "-latest" first.
  const Case cases[] = {
      {"latest and dated snapshots stay apart",
       {{"germany-latest.osm.pbf", "3.9G"},
        {"germany-230101.osm.pbf", "3.7G"},
        {"germany-240101.osm.pbf", "3.8G"}},
       {{"germany-240101.osm.pbf", "3.8G"}, {"germany-latest.osm.pbf", "3.9G"}}},
      {"an older snapshot after a newer one is dropped",
       {{"germany-240101.osm.pbf", "3.8G"}, {"germany-230101.osm.pbf", "3.7G"}},
       {{"germany-240101.osm.pbf", "3.8G"}}},
      {"equal date codes keep the first",
       {{"germany-230101.osm.pbf", "first"}, {"germany-230101.osm.pbf", "second"}},
       {{"germany-230101.osm.pbf", "first"}}},
      {"a file without date code is older than any snapshot",
       {{"germany.osm.pbf", "plain"}, {"germany-230101.osm.pbf", "dated"}},
       {{"germany-230101.osm.pbf", "dated"}}},
      {"a file without date code after a snapshot is dropped",
       {{"germany-230101.osm.pbf", "dated"}, {"germany.osm.pbf", "plain"}},
       {{"germany-230101.osm.pbf", "dated"}}},
      {"the same file twice keeps the first",
       {{"germany-latest.osm.pbf", "first"}, {"germany-latest.osm.pbf", "second"}},
       {{"germany-latest.osm.pbf", "first"}}},
      {"different extracts all stay, sorted by name",
       {{"us-south-latest.osm.pbf", "1"},
        {"albania-latest.osm.pbf", "2"},
        {"us-northeast-latest.osm.pbf", "3"}},
       {{"albania-latest.osm.pbf", "2"},
        {"us-northeast-latest.osm.pbf", "3"},
        {"us-south-latest.osm.pbf", "1"}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<CountryEntry> in;
    for (const auto& [filename, size] : c.in) {
      // The name is derived as for a parsed listing, because the result is sorted by it.
      in.push_back(
          CountryEntry{.name = extractCountryName(filename), .size = size, .filename = filename});
    }
    std::vector<std::pair<std::string, std::string>> got;
    // The size tells which of two entries with the same file name was kept.
    for (const CountryEntry& e : deduplicateCountries(in)) got.emplace_back(e.filename, e.size);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(deduplicateCountries, SortsNamesInByteOrder) {
  // "B" is byte 66, "a" 97 and "b" 98, so capitals sort before small letters. The file names
  // differ so that nothing is dropped.
  std::vector<CountryEntry> in = {{.name = "b", .filename = "1"},
                                  {.name = "B", .filename = "2"},
                                  {.name = "a", .filename = "3"}};
  std::vector<std::string> names;
  for (const CountryEntry& e : deduplicateCountries(in)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(parseDirectoryListing, ReadsExtractRows) {
  // The rows are out of order on purpose: Atlantis comes second here and first in the result. Its
  // size " 71M" must lose the blank.
  std::string html = "<table>\n" + Row("germany-latest.osm.pbf", "2024-06-12 21:21", "3.9G") +
                     Row("atlantis-230101.osm.pbf", "2023-01-02 08:04", " 71M") + "</table>\n";
  std::vector<CountryEntry> got = parseDirectoryListing(html, "http://127.0.0.1:9/europe/");
  ASSERT_EQ(got.size(), 2u);
  // A name missing from the table is its own Chinese name.
  EXPECT_EQ(
      EncodeJson(got[0].ToJson()),
      R"({"name":"Atlantis","name_zh":"Atlantis",)"
      R"("file_url":"http://127.0.0.1:9/europe/atlantis-230101.osm.pbf",)"
      R"("size":"71M","updated_at":"2023-01-02 08:04","filename":"atlantis-230101.osm.pbf"})");
  EXPECT_EQ(
      EncodeJson(got[1].ToJson()),
      R"({"name":"Germany","name_zh":"德国",)"
      R"("file_url":"http://127.0.0.1:9/europe/germany-latest.osm.pbf",)"
      R"("size":"3.9G","updated_at":"2024-06-12 21:21","filename":"germany-latest.osm.pbf"})");
}

TEST(parseDirectoryListing, SkipsRowsThatNameNoExtract) {
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> want;  // file names
  };
  // The file name must end in ".osm.pbf", so "germany-latest.osm.pbf.md5" is no extract. The
  // sorting link has that ending too, but it is a query and not a file. A row must be complete on
  // one line, yet a broken row before it does not hide it, and links ahead of the extract's own
  // link are passed over.
  const Case cases[] = {
      {"checksums, outlines, other formats and directories",
       Row("germany-latest.osm.pbf.md5", "2024-06-12 21:22", " 57 ") +
           Row("germany.poly", "2021-11-05 10:18", " 60K") +
           Row("germany-latest.osm.bz2", "2024-06-13 02:11", "6.8G") +
           Row("germany-updates/", "2024-06-13 03:05", "  - ") + Row("/", "", "  - "),
       {}},
      {"a sorting link", R"(<tr><th><a href="?C=N;O=D.osm.pbf">Name</a></th></tr>)", {}},
      {"a row over several lines",
       "<tr><td><a href=\"germany-latest.osm.pbf\">germany-latest.osm.pbf</a></td>\n"
       "<td>2024-06-12 21:21</td><td>3.9G</td></tr>",
       {}},
      {"a link with no text", R"(<tr><td><a href="germany-latest.osm.pbf"></a></td></tr>)", {}},
      {"a row between rows over several lines",
       "<tr>\n<td>x</td></tr><tr>" + Row("germany-latest.osm.pbf", "2024-06-12 21:21", "3.9G") +
           "\n</tr>",
       {"germany-latest.osm.pbf"}},
      {"the extract link after other links",
       R"(<tr><td><a href="x.md5">x</a> )"
       R"(<a href="germany-latest.osm.pbf" title="t">g</a></td></tr>)",
       {"germany-latest.osm.pbf"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filenames(parseDirectoryListing(c.html, "http://127.0.0.1:9/")), c.want) << c.what;
  }
}

TEST(parseDirectoryListing, ReadsSizeOnlyAfterADate) {
  struct Case {
    const char* what;
    std::string row;
    std::string updated_at, size;
  };
  // Without a date, "3.9G" is not taken as a size and both fields stay empty. A "-" is no size
  // either, while the date beside it is kept. Blanks inside the date stay as they are in the page.
  const Case cases[] = {
      {"no date", R"(<tr><td><a href="germany-230101.osm.pbf">g</a></td><td>3.9G</td></tr>)", "",
       ""},
      {"no size", Row("germany-230101.osm.pbf", "2024-06-12 21:21", "  - "), "2024-06-12 21:21",
       ""},
      {"bytes", Row("germany-230101.osm.pbf", "2024-06-12 21:21", " 57 "), "2024-06-12 21:21",
       "57"},
      {"fraction", Row("germany-230101.osm.pbf", "2024-06-12 21:21", "1.5T"), "2024-06-12 21:21",
       "1.5T"},
      {"date split by several blanks",
       R"(<tr><td><a href="germany-230101.osm.pbf">g</a></td>)"
       R"(<td>2024-06-12   21:21</td><td>618M</td></tr>)",
       "2024-06-12   21:21", "618M"},
  };
  for (const Case& c : cases) {
    std::vector<CountryEntry> got = parseDirectoryListing(c.row, "");
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].updated_at, c.updated_at) << c.what;
    EXPECT_EQ(got[0].size, c.size) << c.what;
  }
}

TEST(parseDirectoryListing, ReadsRealApacheAndNginxListingsAlike) {
  // The three pages list the same tree (see testdata/listing/README.md).
  Result<Json> expected = ParseJson(ReadTestdata("listing/apache-autoindex.expected.json"));
  // Also fails when the file could not be read, as empty text is not JSON.
  ASSERT_TRUE(expected.ok());
  const std::string want = EncodeJson((*expected)["entries_after_merge_sorted_by_name"]);
  for (const char* name : {"listing/apache-autoindex.html", "listing/apache-autoindex-pre.html",
                           "listing/nginx-autoindex.html"}) {
    std::string html = ReadTestdata(name);
    // Names the page whose file is missing or empty, before its list is compared.
    ASSERT_FALSE(html.empty()) << name;
    Json list = Json::array();
    for (const CountryEntry& e :
         parseDirectoryListing(html, (*expected)["base_url"].get<std::string>())) {
      list.push_back(e.ToJson());
    }
    // Comparing the encoded text covers every field of the entries and their order at once.
    EXPECT_EQ(EncodeJson(list), want) << name;
  }
}

// One line of an nginx listing, as autoindex writes it.
std::string NginxLine(const std::string& href, const std::string& date, const std::string& size) {
  return "<a href=\"" + href + "\">" + href + "</a>          " + date + "    " + size + "\n";
}

TEST(parseDirectoryListing, ReadsNginxDatesAndByteSizes) {
  struct Case {
    std::string date, size;  // as nginx writes them
    std::string updated_at, want_size;
  };
  // Byte counts are shortened as Apache does it. Up to 972 they stay; 973 is 0.95 of 1024 and
  // becomes "1.0K". Below 9.95 one decimal is kept: 10188 is 9.949K and gives "9.9K", 10189 is
  // 9.9502K and gives "10K". 1048575 rounds up into the next unit, "1.0M". 18446744073709551615 is
  // the largest 64-bit number; a longer one does not fit and stays as written.
  const Case cases[] = {
      {"02-Jan-2023 08:04", "57", "2023-01-02 08:04", "57"},
      {"31-Dec-2024 23:59", "972", "2024-12-31 23:59", "972"},
      {"01-Oct-2024 00:00", "973", "2024-10-01 00:00", "1.0K"},
      {"15-Nov-2024 12:30", "1536", "2024-11-15 12:30", "1.5K"},
      {"15-Sep-2024 12:30", "10188", "2024-09-15 12:30", "9.9K"},  // 9.95K
      {"15-Sep-2024 12:30", "10189", "2024-09-15 12:30", "10K"},
      {"15-Sep-2024 12:30", "74448896", "2024-09-15 12:30", "71M"},
      {"15-Sep-2024 12:30", "1048575", "2024-09-15 12:30", "1.0M"},
      {"15-Sep-2024 12:30", "18446744073709551615", "2024-09-15 12:30", "16E"},
      {"15-Sep-2024 12:30", "99999999999999999999", "2024-09-15 12:30", "99999999999999999999"},
      {"15-Sep-2024 12:30", "71M", "2024-09-15 12:30", "71M"},  // autoindex_exact_size off
      {"15-Sep-2024 12:30", "-", "2024-09-15 12:30", ""},
      {"15-Foo-2024 12:30", "57", "", ""},  // no month: no date, so no size
  };
  for (const Case& c : cases) {
    std::vector<CountryEntry> got = parseDirectoryListing(
        "<pre>" + NginxLine("malta-latest.osm.pbf", c.date, c.size) + "</pre>", "");
    ASSERT_EQ(got.size(), 1u) << c.date << " " << c.size;
    EXPECT_EQ(got[0].updated_at, c.updated_at) << c.date;
    EXPECT_EQ(got[0].size, c.want_size) << c.size;
  }
}

TEST(parseDirectoryListing, ReadsLinesOnlyOnAPageWithoutTableRows) {
  // The line and the row name different files, so the result shows which way the page was read.
  const std::string line = NginxLine("malta-latest.osm.pbf", "02-Jan-2023 08:04", "3955000000");
  const std::string row = Row("germany-latest.osm.pbf", "2024-06-12 21:21", "3.9G");
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> want;  // file names
  };
  // A single table row switches the whole page to rows, and the malta lines around it are ignored.
  // The first case repeats a line, and the duplicate is dropped. In the second, substr cuts off
  // the final line feed.
  const Case cases[] = {
      {"lines", line + line + "\n" + NginxLine("germany.poly", "02-Jan-2023 08:04", "9"),
       {"malta-latest.osm.pbf"}},
      {"the last line without a line feed", "<pre>\n" + line.substr(0, line.size() - 1),
       {"malta-latest.osm.pbf"}},
      {"a table row beside lines", line + "<table>" + row + "</table>\n" + line,
       {"germany-latest.osm.pbf"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filenames(parseDirectoryListing(c.html, "")), c.want) << c.what;
  }
}

TEST(fetchGeofabrikIndex, ReadsAListingOfUpToEightMiB) {
  const std::string row = Row("malta-latest.osm.pbf", "2024-06-12 21:21", "3.9M");
  // Captured by reference, so one server gives replies of different lengths. It must be set before
  // a fetch: the subtraction in the handler is unsigned and would wrap at 0.
  size_t size = 0;
  testing::FakeHttpServer server([&](const testing::FakeRequest&) {
    // The 7 is the length of "<table>", so the body is exactly "size" bytes long.
    return testing::FakeReply{.body = "<table>" + row + std::string(size - row.size() - 7, ' ')};
  });
  CurlHttpClient http;
  const std::string url = server.url() + "/europe/";
  // 8388608 bytes, the largest body that is accepted.
  size = 8 << 20;
  Result<std::vector<CountryEntry>> whole =
      fetchGeofabrikIndex(http, url, std::chrono::seconds(60));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(Filenames(*whole), std::vector<std::string>{"malta-latest.osm.pbf"});

  // One byte more fails the whole fetch: the row at the start of the body is not returned as a
  // partial list.
  size = (8 << 20) + 1;
  Result<std::vector<CountryEntry>> cut = fetchGeofabrikIndex(http, url, std::chrono::seconds(60));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(),
            "read body failed: GET \"" + url + "\": response body larger than 8388608 bytes");
}

}  // namespace
}  // namespace mapkeeper
