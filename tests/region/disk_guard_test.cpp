/*
 * Checks the rules on whether a download fits on the disk and whether a region's file may be
 * deleted or downloaded over. The functions under test take sizes, download records and file facts
 * as plain values, so no disk is filled and no aria2 runs here. Expected refusals are compared in
 * order, because the list of active downloads is judged front to back and each accepted one takes
 * room from those after it.
 */
#include "region/disk_guard.h"

#include <gtest/gtest.h>

#include <limits>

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
    // What each refusal reports as needed: the bytes this download still has to write, those of
    // the downloads accepted before it, and the margin.
    std::vector<int64_t> needed;
  };
  // With 100 free and a margin of 10, 91 bytes need 101 and are refused, while 50 of 140 written
  // leaves 90 and fits exactly. For two downloads of 60 the second needs 60 + 60 + 10 = 130. A
  // refused download is left out of the sum, so after the one of 500 the next needs only 80 + 10 =
  // 90.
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
      // The free space is reported as it was passed in, not reduced by the downloads accepted
      // before.
      EXPECT_EQ(r.free, 100) << c.what;
    }
    EXPECT_EQ(gids, c.refused) << c.what;
    EXPECT_EQ(needed, c.needed) << c.what;
  }
}

// A length no disk holds is refused whatever the free space, and neither
// it nor a huge margin makes the sums overflow into a fit.
TEST(DecideDownloadSpace, RefusesImpossibleLengthsWithoutOverflow) {
  // As free space this rules out an ordinary lack of room, so a refusal in those cases can only
  // come from the length itself.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limit is inclusive: this length may still fit, and one byte more is refused as impossible.
  const std::string kPiB = std::to_string(kMaxDownloadLength);
  struct Case {
    const char* what;
    std::vector<DownloadInfo> active;
    // No value when the free space could not be found out; then only impossible lengths are
    // refused.
    std::optional<int64_t> free;
    int64_t min_free;
    std::vector<std::string> refused;
    // One entry for each refusal: the announced length if it is impossible, no value if the
    // download merely lacks room.
    std::vector<std::optional<int64_t>> impossible;
  };
  const Case cases[] = {
      {"the crash length",
       {Download("a", "active", "0", "9223372036854775000")},
       kMax,
       0,
       {"a"},
       {9223372036854775000}},
      {"the largest length",
       {Download("a", "active", "0", "9223372036854775807")},
       kMax,
       0,
       {"a"},
       {kMax}},
      {"one byte past a pebibyte",
       {Download("a", "active", "0", "1125899906842625")},
       kMax,
       0,
       {"a"},
       {kMaxDownloadLength + 1}},
      {"a pebibyte may fit", {Download("a", "active", "0", kPiB)}, kMax, 0, {}, {}},
      {"free space unknown",
       {Download("a", "active", "0", "9223372036854775000")},
       std::nullopt,
       0,
       {"a"},
       {9223372036854775000}},
      {"free space unknown: nothing else judged",
       {Download("a", "active", "0", "500")},
       std::nullopt,
       0,
       {},
       {}},
      {"an impossible one counts for none after it",
       {Download("a", "active", "0", "9223372036854775000"), Download("b", "active", "0", "90")},
       100,
       10,
       {"a"},
       {9223372036854775000}},
      {"a margin near the largest does not wrap round",
       {Download("a", "active", "0", kPiB), Download("b", "active", "0", kPiB)},
       kMax - 1,
       kMax - 1,
       {"a", "b"},
       {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> gids;
    std::vector<std::optional<int64_t>> impossible;
    for (const DownloadRefusal& r : DecideDownloadSpace(c.active, c.free, c.min_free)) {
      gids.push_back(r.gid);
      impossible.push_back(r.impossible_length);
      // Reached by the last case alone. A pebibyte plus a margin of kMax - 1 exceeds int64_t, so
      // the sum has to stop at kMax, which is still more than the kMax - 1 bytes free. A wrapped
      // sum would be negative and look like a fit.
      if (!r.impossible_length) {
        EXPECT_EQ(r.needed, kMax) << c.what;
      }
    }
    EXPECT_EQ(gids, c.refused) << c.what;
    EXPECT_EQ(impossible, c.impossible) << c.what;
  }
  EXPECT_EQ(ImpossibleLength(9223372036854775000),
            "the server announces 9223372036854775000 bytes, more than any disk holds");
}

// Only aria2's own code for a full disk counts; the download then needs its
// whole length again.
TEST(FailedForSpace, ReadsAria2sCodeForAFullDisk) {
  struct Case {
    const char* status;
    const char* code;
    const char* total;
    bool no_space;
    int64_t needed;  // with a margin of 10
  };
  // Both the status "error" and the code "9" are required, so a removed download with that code
  // does not count. An unknown length leaves just the margin, and an impossible one is capped at
  // kMaxDownloadLength before the margin is added.
  const Case cases[] = {
      {"error", "9", "5000", true, 5010},
      {"error", "9", "0", true, 10},
      {"error", "9", "9223372036854775000", true, kMaxDownloadLength + 10},
      {"error", "1", "5000", false, 5010},
      {"error", "", "5000", false, 5010},
      {"removed", "9", "5000", false, 5010},
      {"active", "", "5000", false, 5010},
  };
  for (const Case& c : cases) {
    // In each case 4000 bytes are already written, yet 5000 still gives 5010 and not 1010, since
    // starting afresh gives no credit for them.
    DownloadInfo d = Download("a", c.status, "4000", c.total);
    d.error_code = c.code;
    EXPECT_EQ(FailedForSpace(d), c.no_space) << c.status << " " << c.code;
    EXPECT_EQ(NeededAfresh(d, 10), c.needed) << c.total;
  }
}

// The resolved path is what gets compared with the directory and with the files in use, while the
// messages name the path as it was given. That is why each case keeps the path /dl/x.pbf and
// varies the resolved one.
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
  // No resolved path stands for a file that does not exist, which leaves nothing to protect.
  missing.resolved.reset();
  FileFacts not_regular = facts("/dl/sub");
  not_regular.regular = false;
  const std::string outside = "file /dl/x.pbf is not in the downloads directory /dl";
  const std::string other = "file /dl/x.pbf is also the extract of region other";
  // Being inside the directory is a matter of whole path components: /dlx/x.pbf merely shares
  // leading characters with /dl, and /dl itself is not inside itself. Files in subdirectories are
  // accepted.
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
    // The given path is the same in all cases, so the resolved one is what identifies a failure.
    SCOPED_TRACE(c.facts.resolved.value_or("(missing)"));
    EXPECT_EQ(RefuseFileChange(c.facts, FileChange::kDelete), c.deletion);
    EXPECT_EQ(RefuseFileChange(c.facts, FileChange::kDownload), c.download);
  }
}

}  // namespace
}  // namespace mapkeeper
