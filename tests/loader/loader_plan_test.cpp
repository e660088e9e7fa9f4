/*
 * Tests the loader's decisions as plain functions of facts, without touching a disk or starting a
 * process. DecideRecovery lists the steps that tidy up after a kill, FormatMarker and ParseMarker
 * store which extract a database came from, DecideStart chooses between serving, importing and
 * waiting, and ChooseFeed picks how an extract is read. The identity kept in a marker is the same
 * type that DecideStart compares, so a field lost there would change what gets imported.
 */
#include "loader/loader_plan.h"

#include <gtest/gtest.h>

namespace mapkeeper {
namespace {

using Step = RecoveryStep;

TEST(DecideRecovery, LeavesAtMostTheServedDatabase) {
  struct Case {
    const char* name;
    DbLayout layout;
    // Compared in order. Promoting the new database comes before removing the old one, and
    // restoring the old one before removing the new, so a kill between two steps still leaves a
    // database to serve.
    std::vector<Step> steps;
  };
  // A complete import is promoted only when nothing is served. Beside a served database it is
  // removed, even though it is whole.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"served only", {.served = true}, {}},
      {"unfinished import beside db", {.served = true, .fresh = true}, {Step::kRemoveFresh}},
      {"finished import whose swap never began",
       {.served = true, .fresh = true, .fresh_complete = true},
       {Step::kRemoveFresh}},
      {"killed between the two renames",
       {.fresh = true, .fresh_complete = true, .retired = true},
       {Step::kPromoteFresh, Step::kRemoveOld}},
      {"first import, killed before its rename",
       {.fresh = true, .fresh_complete = true},
       {Step::kPromoteFresh}},
      {"old database moved away, new one unfinished",
       {.fresh = true, .retired = true},
       {Step::kRestoreOld, Step::kRemoveFresh}},
      {"old database alone", {.retired = true}, {Step::kRestoreOld}},
      {"killed while removing db.old", {.served = true, .retired = true}, {Step::kRemoveOld}},
      {"unfinished import alone", {.fresh = true}, {Step::kRemoveFresh}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideRecovery(c.layout), c.steps) << c.name;
}

TEST(Marker, ReadsBackWhatIsWrittenAndOlderFiles) {
  ExtractIdentity a{.region = "a", .url = "file:///d/a b.osm.pbf", .size = 12, .mtime = 34};
  // The space in the URL shows that a value runs to the end of its line, not to the first blank.
  EXPECT_EQ(ParseMarker(FormatMarker(a)), a);
  // As the earlier loader wrote it: no final line feed.
  EXPECT_EQ(ParseMarker("id=a\nurl=file:///d/a b.osm.pbf\nsize=12\nmtime=34"), a);
  // A size that is not a number leaves that field at its default, and the region read before it is
  // kept.
  EXPECT_EQ(ParseMarker("id=a\nsize=x\n"), (ExtractIdentity{.region = "a"}));
}

// Identities made with different sizes are different extracts, which is how the cases below stand
// for a file downloaded again.
ExtractIdentity Extract(const std::string& region, int64_t size = 100) {
  return {.region = region,
          .url = "file:///downloads/" + region + ".osm.pbf",
          .size = size,
          .mtime = 5};
}

TEST(DecideStart, ServesImportsOrWaits) {
  const ExtractIdentity a = Extract("a"), b = Extract("b");
  // The facts below are built by copying an earlier set and changing a few fields, so a change to
  // asked_b reaches only the copies made after it.
  StartFacts none;
  StartFacts asked_b{.has_conf = true,
                     .region = "b",
                     .url = b.url,
                     .extract = b,
                     .served = a,
                     .has_served = true,
                     .conf_stamp = 7};
  StartFacts first = asked_b;
  first.served.reset();
  first.has_served = false;
  StartFacts same = asked_b;
  // Now the extract equals what is served, and kServe is expected although url still holds b's.
  // The identities decide, not that text.
  same.extract = a;
  same.region = a.region;
  StartFacts new_download = same;
  // Region and URL stay as in the served extract. The size of 200 against 100 alone calls for an
  // import.
  new_download.extract = Extract("a", 200);
  StartFacts missing = asked_b;
  missing.extract.reset();
  missing.extract_problem = "the extract /downloads/b.osm.pbf does not exist";
  StartFacts missing_first = missing;
  // The served identity is still set here. With has_served false there is nothing to fall back on,
  // so the plan waits instead of serving.
  missing_first.has_served = false;
  StartFacts rejected = asked_b;
  // The rejected identity equals the extract and both stamps are 7, so the import is not tried
  // again and the earlier error "bad" is reported once more.
  rejected.previous = LoaderState{
      .phase = LoaderPhase::kFailed, .error = "bad", .rejected = b, .rejected_conf_stamp = 7};
  StartFacts activated_again = rejected;
  // A stamp of 8 against the rejected 7 means the configuration was activated again, which earns
  // the same extract another try.
  activated_again.conf_stamp = 8;
  StartFacts other_rejected = rejected;
  other_rejected.previous->rejected = Extract("b", 99);
  StartFacts no_conf_served{.has_served = true};

  struct Case {
    const char* name;
    // A reference to one of the locals above, which outlive the table.
    const StartFacts& facts;
    StartAction action;
    LoaderPhase phase;
    std::string error;
  };
  const Case cases[] = {
      {"nothing at all", none, StartAction::kWait, LoaderPhase::kWaiting, ""},
      {"no region.conf, a database", no_conf_served, StartAction::kServe, LoaderPhase::kServing,
       ""},
      {"another region", asked_b, StartAction::kImport, LoaderPhase::kImporting, ""},
      {"the first region", first, StartAction::kImport, LoaderPhase::kImporting, ""},
      {"the served one", same, StartAction::kServe, LoaderPhase::kServing, ""},
      {"a new download of the served one", new_download, StartAction::kImport,
       LoaderPhase::kImporting, ""},
      {"an extract that cannot be imported", missing, StartAction::kServe, LoaderPhase::kFailed,
       missing.extract_problem},
      {"... with nothing to serve", missing_first, StartAction::kWait, LoaderPhase::kFailed,
       missing.extract_problem},
      {"an extract that failed before", rejected, StartAction::kServe, LoaderPhase::kFailed, "bad"},
      {"... activated again", activated_again, StartAction::kImport, LoaderPhase::kImporting, ""},
      {"... or downloaded again", other_rejected, StartAction::kImport, LoaderPhase::kImporting,
       ""},
  };
  for (const Case& c : cases) {
    StartPlan plan = DecideStart(c.facts);
    EXPECT_EQ(plan.action, c.action) << c.name;
    EXPECT_EQ(plan.phase, c.phase) << c.name;
    EXPECT_EQ(plan.error, c.error) << c.name;
  }
}

TEST(DecideStart, LogsWhatItDecidedAndWhy) {
  StartFacts facts{.has_conf = true,
                   .region = "b",
                   .url = "https://x/b.osm.pbf",
                   .extract_problem = "OVERPASS_PLANET_URL must be a file:// URL of the extract",
                   .has_served = true};
  // The last line appears because has_served is set: the failed request leaves the old database in
  // use.
  EXPECT_EQ(DecideStart(facts).log,
            (std::vector<std::string>{
                "Region asked for: b from https://x/b.osm.pbf",
                "Import failed: OVERPASS_PLANET_URL must be a file:// URL of the extract",
                "Keeping the previous database"}));
}

TEST(ChooseFeed, ByFileNameAndScript) {
  struct Case {
    const char* path;
    const char* script;
    // True when the script is the service's own, in which case the file name decides as if no
    // script were set. With false, the script that is set is used.
    bool service_script;
    Feed feed;
  };
  const Case cases[] = {
      {"/d/a.osm.pbf", "", false, Feed::kPbf},
      {"/d/a.osm.pbf", "/db/preprocess.sh", true, Feed::kPbf},
      {"/d/a.osm.pbf", "/db/mine.sh", false, Feed::kOwnScript},
      {"/d/a.osm", "", false, Feed::kPlain},
      {"/d/a.osm.bz2", "", false, Feed::kBzip2},
      {"/d/a.osm.bz2", "/db/preprocess.sh", true, Feed::kBzip2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFeed(c.path, c.script, c.service_script), c.feed) << c.path << " " << c.script;
  }
}

}  // namespace
}  // namespace mapkeeper
