#include "region/disk_guard.h"

#include <gtest/gtest.h>

#include "support/fake_peers.h"

namespace mapkeeper {
namespace {

using testing::Download;

// Free 100 bytes, 10 of them kept: a download may still write 90.
TEST(DecideDownloadSpace, RefusesWhatCannotFitBesideTheDownloadsBefore) {
  struct Case {
    const char* what;
    std::vector<DownloadInfo> active;  // gid, status, completed, total
    std::vector<std::string> refused;
    std::vector<int64_t> needed;
  };
  const Case cases[] = {
      {"fits to the byte", {Download("a", "active", "0", "90")}, {}, {}},
      {"one byte too many", {Download("a", "active", "0", "91")}, {"a"}, {101}},
      {"what is written counts as written", {Download("a", "active", "50", "140")}, {}, {}},
      {"length not known yet", {Download("a", "active", "0", "0")}, {}, {}},
      {"length not a number", {Download("a", "active", "0", "lots")}, {}, {}},
      {"more written than its length", {Download("a", "active", "900", "500")}, {}, {}},
      {"two that fit alone but not together: the later goes",
       {Download("a", "active", "0", "60"), Download("b", "active", "0", "60")},
       {"b"},
       {130}},
      {"a refused one leaves room for the next",
       {Download("a", "active", "0", "500"), Download("b", "active", "0", "80")},
       {"a"},
       {510}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> gids;
    std::vector<int64_t> needed;
    for (const DownloadRefusal& r : DecideDownloadSpace(c.active, 100, 10)) {
      gids.push_back(r.gid);
      needed.push_back(r.needed);
      EXPECT_EQ(r.free, 100) << c.what;
    }
    EXPECT_EQ(gids, c.refused) << c.what;
    EXPECT_EQ(needed, c.needed) << c.what;
  }
}

TEST(RefuseFileChange, KeepsWhatIsOutsideOrStillUsed) {
  auto facts = [](std::string resolved) {
    return FileFacts{.path = "/dl/x.pbf",
                     .resolved = std::move(resolved),
                     .regular = true,
                     .downloads_root = "/dl",
                     .users = {{"other", "/dl/o.pbf"}},
                     .in_use = {"/dl/served.pbf"},
                     .active = std::make_pair(std::string("act"), std::string("/dl/a.pbf"))};
  };
  struct Case {
    FileFacts facts;
    std::optional<std::string> deletion;  // the refusal to delete it
    std::optional<std::string> download;  // the refusal to download over it
  };
  FileFacts missing = facts("");
  missing.resolved.reset();
  FileFacts not_regular = facts("/dl/sub");
  not_regular.regular = false;
  const std::string outside = "file /dl/x.pbf is not in the downloads directory /dl";
  const std::string other = "file /dl/x.pbf is also the extract of region other";
  const Case cases[] = {
      {facts("/dl/x.pbf"), std::nullopt, std::nullopt},
      {facts("/dl/deeper/x.pbf"), std::nullopt, std::nullopt},
      {missing, std::nullopt, std::nullopt},
      {facts("/etc/passwd"), outside, outside},
      {facts("/dl"), outside, outside},
      {facts("/dlx/x.pbf"), outside, outside},
      {not_regular, "file /dl/x.pbf is not a regular file", "file /dl/x.pbf is not a regular file"},
      {facts("/dl/served.pbf"),
       "file /dl/x.pbf is the extract the Overpass server is using; it cannot be deleted until "
       "another region is served",
       "file /dl/x.pbf is the extract the Overpass server is using; it cannot be downloaded "
       "again until another region is served"},
      {facts("/dl/a.pbf"),
       "file /dl/x.pbf is the extract of the active region act; it cannot be deleted until "
       "another region is activated",
       "file /dl/x.pbf is the extract of the active region act; it cannot be downloaded again "
       "until another region is activated"},
      {facts("/dl/o.pbf"), other, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facts.resolved.value_or("(missing)"));
    EXPECT_EQ(RefuseFileChange(c.facts, FileChange::kDelete), c.deletion);
    EXPECT_EQ(RefuseFileChange(c.facts, FileChange::kDownload), c.download);
  }
}

}  // namespace
}  // namespace mapkeeper
