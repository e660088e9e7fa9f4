/*
 * Runs an Updater round by round against a local HTTP server, a database directory in a temporary
 * folder and a scripted database writer, then checks its status, its stored record and what
 * reached the writer. Publish() puts files under upstream/, server_ serves them to a real
 * CurlHttpClient, and TestRunner swaps in a script that notes each successful call in the file
 * "applied", which Applied() reads back. Progress passes between rounds, and from one Updater to
 * the next, through db/replication, which Record() writes and StoredRecord() reads. Round() acts
 * whenever it is called, even before next_check, so the tests need no waiting. Tests set fs_ and
 * clock_ before calling updater(), which hands them to the new Updater.
 */
#include "loader/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::RequireProgram;
using testing::TempDir;

// The day of the month is the sequence modulo 28, plus one: 3 gives 2026-11-04 and 1001 gives
// 2026-11-22. Dates rise with the sequence only until the modulo wraps (27 gives the 28th, 28
// gives the 1st), so the changes of one test must not straddle a multiple of 28.
std::string Day(int64_t sequence) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-11-%02dT20:21:02Z", static_cast<int>(sequence % 28 + 1));
  return text;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so Applied() is
// empty until a write has succeeded.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs gzip and osmium for real and update_from_dir as a script of the
// test's, which takes the dispatcher's write lock (a file holding its
// pid, as the dispatcher writes it) unless another holds it, notes the
// files and version it was
// given, and exits with the status in "writer-exit" (0 when absent),
// leaving the lock behind when it fails as a killed writer does.
class TestRunner final : public ProgramRunner {
 public:
  TestRunner(const TempDir& dir, const std::string& db) : real_(&SharedSignals()) {
    // The order of the script's steps matters: a nonzero status exits before the line is added to
    // "applied" and before the lock is removed, so a failed write leaves a lock and no trace of
    // changes. The unquoted $(ls) joins the file names with spaces, which makes each successful
    // call one line, such as "<version> 000000004.osc 000000005.osc". The status is read anew on
    // each run, so a test can change it between rounds.
    writer_ = dir.Write("bin/update_from_dir",
                        "#!/bin/sh\n"
                        "[ -e " + db + "/osm_base_shadow.lock ] || echo $$ > " + db +
                            "/osm_base_shadow.lock\n"
                        "for a in \"$@\"; do case \"$a\" in\n"
                        "  --osc-dir=*) osc=\"${a#--osc-dir=}\" ;;\n"
                        "  --version=*) version=\"${a#--version=}\" ;;\n"
                        "esac; done\n"
                        "code=$(cat " + dir.Join("writer-exit") + " 2>/dev/null || echo 0)\n"
                        "[ \"$code\" = 0 ] || exit \"$code\"\n"
                        "echo \"$version\" $(ls \"$osc\") >> " + dir.Join("applied") + "\n"
                        "rm " + db + "/osm_base_shadow.lock\n");
    ::chmod(writer_.c_str(), 0755);
  }

  // Swaps only the program's path and keeps the other arguments, so the script sees the real
  // --osc-dir and --version. Other programs run unchanged.
  Result<Ran> Run(const ChildSpec& spec) override {
    ChildSpec s = spec;
    if (s.argv[0] == "update_from_dir") {
      s.argv[0] = writer_;
      // Counted before the run, so failed writes count too; zero means that the writer was not
      // even started.
      ++writes;
    }
    return real_.Run(s);
  }

  int writes = 0;

 private:
  // A function-local static gives every TestRunner the same Signals object, and it outlives them
  // all.
  static Signals& SharedSignals() {
    static Signals signals;
    return signals;
  }
  SignalAwareRunner real_;
  std::string writer_;
};

// Public: the table cases arrange it through lambdas.
class UpdaterTest : public ::testing::Test {
 public:
  UpdaterTest() {
    RequireProgram("gzip");
    RequireProgram("osmium");
    ::mkdir(db_.c_str(), 0755);
    // Dates the data at change 3. Tests without a record depend on this to find their starting
    // point, and most others record change 3 to match.
    dir_.Write("db/osm_base_version", Day(3) + "\n");
  }

  // Publishes change "n" (and makes it the newest in state.txt).
  void Publish(int64_t n, const std::string& osc = "") {
    // Writes the change's own state file, its gzipped body and the top state.txt. A test can
    // afterwards overwrite or delete one of the three to make the server inconsistent. An empty
    // osc means a small valid change whose node version is n.
    const std::string path = "upstream/" + SequencePath(n);
    dir_.Write(path + ".state.txt", Point(n));
    const std::string body =
        osc.empty() ? "<?xml version='1.0' encoding='UTF-8'?>\n<osmChange version=\"0.6\">"
                      "<modify><node id=\"1\" version=\"" + std::to_string(n) +
                      "\" timestamp=\"" + Day(n) + "\" lat=\"1\" lon=\"1\"/></modify></osmChange>\n"
                    : osc;
    const std::string plain = dir_.Write(path + ".osc", body);
    // gzip puts <n>.osc.gz in place of the plain file, and -f lets it overwrite an earlier one.
    // Tests rely on that to repair a damaged change by publishing it again.
    ASSERT_EQ(std::system(("gzip -f " + plain).c_str()), 0);
    dir_.Write("upstream/state.txt", Point(n));
  }
  // Goes upwards, so state.txt ends up naming the last change.
  void Publish(int64_t first, int64_t last) {
    for (int64_t n = first; n <= last; ++n) Publish(n);
  }

  static std::string Point(int64_t n) {
    std::string escaped = Day(n);
    // State files escape colons, so Day(3) becomes 2026-11-04T20\:21\:02Z. Stepping by two passes
    // the new backslash and the colon behind it; a smaller step would find the same colon again
    // and loop forever.
    for (size_t at = 0; (at = escaped.find(':', at)) != std::string::npos; at += 2) {
      escaped.replace(at, 1, "\\:");
    }
    return "#generated\nsequenceNumber=" + std::to_string(n) + "\ntimestamp=" + escaped + "\n";
  }

  // Records change n with the date that Publish() gives it. Cases about a replaced change write
  // the record themselves, with a date that does not match.
  void Record(int64_t n, const std::string& url = "") {
    dir_.Write("db/replication",
               FormatRecord({url.empty() ? diffUrl() : url, {n, Day(n)}}));
  }
  std::optional<ReplicationRecord> StoredRecord() { return ParseRecord(ReadAll(db_ + "/replication")); }

  // Must end in the same path as the prefix in server_'s handler, or every request gets a 404.
  std::string diffUrl() const { return server_.url() + "/europe/testland-updates/"; }

  // The limit is built from int64_t because 4096 << 20 is 4294967296, too large for a 32-bit int.
  Updater& updater(std::string region = "testland", std::string url = "",
                   int64_t max_change_bytes = int64_t{4096} << 20) {
    // emplace destroys the previous Updater, so failure counts and a stopped state held in memory
    // go with it, while the files in db_ stay. The stop callback reads stop_ at each call, so a
    // test can raise it in the middle of a round.
    updater_.emplace(
        UpdaterSettings{.db_dir = db_,
                        .work_dir = dir_.Join("changes"),
                        .region = region,
                        .diff_url = url.empty() ? diffUrl() : url,
                        .batch = 24,
                        .max_change_bytes = max_change_bytes},
        fs_, &http_, clock_, &runner_, [this](const std::string& line) { log_ += line + "\n"; },
        [this] { return stop_.load(); });
    return *updater_;
  }

  std::string Applied() { return ReadAll(dir_.Join("applied")); }

  // Members are initialised in the order they are declared: db_, and then runner_ with its script,
  // need dir_ to exist first.
  TempDir dir_;
  const std::string db_ = dir_.Join("db");
  FakeHttpServer server_{[this](const FakeRequest& r) -> FakeReply {
    const std::string prefix = "/europe/testland-updates/";
    if (r.target.rfind(prefix, 0) != 0) return FakeReply{.status = 404};
    // Called before the file is opened, so a hook can note the request or move the clock before
    // any reply goes out.
    if (on_request_) on_request_(r.target.substr(prefix.size()));
    if (r.target == prefix + stalled_) {
      // Promises 1000 bytes, sends two and holds the connection, so the client is left waiting in
      // the middle of a body.
      return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n\x1f\x8b",
                       .hang = true};
    }
    std::ifstream file(dir_.Join("upstream/" + r.target.substr(prefix.size())), std::ios::binary);
    // A missing file becomes a 404, which is how tests show a change that is announced but not
    // there.
    if (!file) return FakeReply{.status = 404};
    std::stringstream body;
    body << file.rdbuf();
    return FakeReply{.body = body.str()};
  }};
  CurlHttpClient http_;
  TestRunner runner_{dir_, db_};
  std::optional<Updater> updater_;
  std::string log_;
  FileSystem* fs_ = DefaultFileSystem();
  Clock* clock_ = SystemClock();
  // Atomic because one test raises it while Round() runs on another thread.
  std::atomic<bool> stop_{false};
  // A file of upstream's that the server starts to send and then holds.
  std::string stalled_;
  // Called with each upstream file asked for, on the server's thread.
  std::function<void(const std::string& name)> on_request_;
};

TEST_F(UpdaterTest, AppliesTheChangesAfterTheRecordedOneInOrderAcrossADirectory) {
  // The changes to fetch are 999 to 1001. In the replication layout 999 lies under 000/000 and
  // 1000 under 000/001, so the round has to cross into the next directory.
  Record(998);
  Publish(995, 1001);
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kOk) << u.status().error;
  // One transaction, the newest change's time as the data's version.
  EXPECT_EQ(Applied(), Day(1001) + " 000000999.osc 000001000.osc 000001001.osc\n");
  EXPECT_EQ(StoredRecord(), (ReplicationRecord{diffUrl(), {1001, Day(1001)}}));
  EXPECT_EQ(u.status().sequence, 1001);
  EXPECT_EQ(u.status().upstream_sequence, 1001);
  EXPECT_GT(u.status().last_applied, 0);
  EXPECT_NE(log_.find("Applied changes 999 to 1001 (data of " + Day(1001) + ")"), std::string::npos);

  // Nothing new: nothing written. A new change: it alone.
  u.Round();
  Publish(1002);
  u.Round();
  EXPECT_EQ(runner_.writes, 2);
  EXPECT_EQ(StoredRecord()->applied.sequence, 1002);
}

TEST_F(UpdaterTest, WithoutARecordStartsWhereTheDatasTimeIs) {
  Publish(1, 6);  // the data (osm_base_version) is of change 3's day
  Updater& u = updater();
  u.Round();
  // Change 3 carries the same time as osm_base_version, so it counts as already in the data and
  // the first one applied is 4.
  EXPECT_EQ(Applied(), Day(6) + " 000000004.osc 000000005.osc 000000006.osc\n");
  EXPECT_EQ(StoredRecord()->applied.sequence, 6);
}

TEST_F(UpdaterTest, WhatMayNotBeFollowedStopsWithItsReasonAndAppliesNothing) {
  struct Case {
    std::string name;
    std::function<void(UpdaterTest&)> arrange;
    // Empty values stand for the fixture's own: region "testland" and diffUrl().
    std::string region, url;
    std::string error;  // the start of the reason
  };
  const Case cases[] = {
      {"went back and replaced",
       [](UpdaterTest& t) {
         // state.txt names 4 while 5 is recorded, which alone would look like a mirror lagging
         // behind. What stops the updates is that change 5 is still published but dated Day(5),
         // 2026-11-06, and not the recorded Day(20), 2026-11-21.
         t.Publish(1, 5);
         t.dir_.Write("db/replication", FormatRecord({t.diffUrl(), {5, Day(20)}}));
         t.dir_.Write("upstream/state.txt", Point(4));
       },
       "", "", "the updates directory now dates change 5 " + Day(5)},
      {"another scheme", [](UpdaterTest&) {}, "testland", "file:///db/testland-updates/",
       "the updates directory file:///db/testland-updates/ is not an http or https URL"},
      {"replaced",
       [](UpdaterTest& t) {
         t.Publish(1, 6);
         t.dir_.Write("db/replication", FormatRecord({t.diffUrl(), {3, Day(20)}}));
       },
       "", "", "the updates directory now dates change 3 " + Day(3)},
      {"another directory",
       [](UpdaterTest& t) {
         t.Record(3, "http://127.0.0.1:1/other-updates/");
         t.Publish(1, 6);
       },
       "", "", "the database follows http://127.0.0.1:1/other-updates/, not "},
      {"the planet's minutes", [](UpdaterTest&) {}, "testland",
       "http://127.0.0.1:1/replication/minute/",
       "the changes of http://127.0.0.1:1/replication/minute/ cover the whole planet"},
      {"no place found", [](UpdaterTest& t) { t.Publish(5, 8); }, "", "",
       "no published change is as old as the data of " + Day(3)},
      {"no timestamp",
       [](UpdaterTest& t) {
         t.Publish(1, 6);
         ::unlink((t.db_ + "/osm_base_version").c_str());
       },
       "", "", "the database has no timestamp"},
      {"the next one out of order",
       [](UpdaterTest& t) {
         t.Record(3);
         t.Publish(1, 6);
         // Puts the state of change 5 where that of change 4 belongs, so the number in the file
         // disagrees with its path.
         t.dir_.Write("upstream/" + SequencePath(4) + ".state.txt", Point(5));
       },
       "", "", "the state of change 4 says sequence 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterTest& t = *this;
    ::system(("rm -rf " + dir_.Join("upstream") + " " + db_ + "/replication").c_str());
    // The "no timestamp" case deletes this file, so it is written again for each case.
    dir_.Write("db/osm_base_version", Day(3) + "\n");
    c.arrange(t);
    Updater& u = updater(c.region.empty() ? "testland" : c.region, c.url);
    u.Round();
    EXPECT_EQ(u.status().health, ReplicationHealth::kStopped);
    // rfind from position 0 tests for a prefix. The table gives only the start of each message,
    // since some go on with text such as the server's port.
    EXPECT_EQ(u.status().error.rfind(c.error, 0), 0u) << u.status().error;
    u.Round();  // stays stopped
    // writes adds up over the whole table, so this also covers the cases before.
    EXPECT_EQ(runner_.writes, 0);
  }
}

TEST_F(UpdaterTest, AMissingOrDamagedChangeIsFetchedAgainAndNeverReachesTheWriter) {
  Record(3);
  Publish(1, 3);
  dir_.Write("upstream/state.txt", Point(4));  // announced, not there yet
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);
  EXPECT_EQ(u.status().error, "change 4 is not in " + diffUrl());

  struct Damage {
    std::string name, gz;
    std::string error;
  };
  // The explicit length 13 is needed because the bytes include zeros, at which a plain C string
  // would end.
  const Damage damages[] = {
      {"empty", "", "change 4 is not a whole gzip file"},
      {"cut short", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3\xb1\xaf", 13),
       "change 4 is not a whole gzip file"},
  };
  for (const Damage& d : damages) {
    dir_.Write("upstream/" + SequencePath(4) + ".state.txt", Point(4));
    dir_.Write("upstream/" + SequencePath(4) + ".osc.gz", d.gz);
    u.Round();
    EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying) << d.name;
    EXPECT_EQ(u.status().error, d.error) << d.name;
  }
  // Publish() compresses this properly, so it passes the gzip check and fails only when the
  // content is read.
  Publish(4, "<osmChange version=\"0.6\"><modify><node id=\"1\"");  // not XML to the end
  u.Round();
  EXPECT_EQ(u.status().error, "change 4 is not a readable OSM change file");
  EXPECT_EQ(runner_.writes, 0);
  // Back-off: a minute, then doubling.
  EXPECT_GE(u.status().next_check - std::time(nullptr), 4 * 60 - 5);

  Publish(4);
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kOk);
  EXPECT_EQ(StoredRecord()->applied.sequence, 4);
}

// The writer reads its whole directory: a damaged change after good ones
// must not be there when they are applied.
TEST_F(UpdaterTest, ADamagedChangeAfterGoodOnesIsNotHandedToTheWriter) {
  const std::pair<std::string, std::string> damages[] = {
      {"cut short", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3\xb1\xaf", 13)},
      {"osmChange 0.5",
       "<osmChange version=\"0.5\"><modify><node id=\"1\" version=\"6\" "
       "lat=\"1\" lon=\"1\"/></modify></osmChange>\n"},
      {"illegal id",
       "<osmChange version=\"0.6\"><modify><node id=\"abc\" version=\"6\" "
       "lat=\"1\" lon=\"1\"/></modify></osmChange>\n"},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    ::system(("rm -rf " + dir_.Join("upstream") + " " + dir_.Join("applied")).c_str());
    Record(3);
    Publish(1, 5);
    // The cut-short bytes go in place of the finished .osc.gz, whereas the other two are XML that
    // Publish() compresses: whole gzip files whose content has to be refused.
    if (name == "cut short") {
      Publish(6);
      dir_.Write("upstream/" + SequencePath(6) + ".osc.gz", damage);
    } else {
      Publish(6, damage);
    }
    Updater& u = updater();
    u.Round();
    // The version handed over is that of change 5, the last good one, not that of the newest
    // change published. The record stops there too, so the next round begins at 6.
    EXPECT_EQ(Applied(), Day(5) + " 000000004.osc 000000005.osc\n");
    EXPECT_EQ(StoredRecord()->applied.sequence, 5);

    // Fetched again, and applied once whole.
    Publish(6);
    u.Round();
    EXPECT_EQ(u.status().health, ReplicationHealth::kOk) << u.status().error;
    EXPECT_EQ(Applied(), Day(5) + " 000000004.osc 000000005.osc\n" + Day(6) + " 000000006.osc\n");
  }
}

TEST_F(UpdaterTest, AStateTxtBehindTheRecordIsLookedAtAgainLater) {
  // The recorded date of change 5 matches the published one, so a state.txt naming 4 only means a
  // late mirror. That is retried, unlike the replaced change in the table above, which stops the
  // updates.
  Record(5);
  Publish(1, 5);
  dir_.Write("upstream/state.txt", Point(4));  // a mirror one behind
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);
  EXPECT_EQ(u.status().error,
            "the updates directory's state.txt names change 4, behind change 5 applied");
  // The five seconds allow for the time between the round and this check.
  EXPECT_GE(u.status().next_check - std::time(nullptr), 60 - 5);
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);

  Publish(6, 7);  // caught up
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kOk) << u.status().error;
  EXPECT_EQ(Applied(), Day(7) + " 000000006.osc 000000007.osc\n");
}

TEST_F(UpdaterTest, AChangeDatedInTheFutureIsNeverAppliedNorRecorded) {
  Record(3);
  Publish(1, 5);
  // Only the change's own state file gets the far date; the top state.txt still gives Day(5). The
  // refusal therefore has to come from the state of the change itself.
  dir_.Write("upstream/" + SequencePath(5) + ".state.txt",
             "sequenceNumber=5\ntimestamp=9999-12-31T23\\:59\\:59Z\n");
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(Applied(), Day(4) + " 000000004.osc\n");
  EXPECT_EQ(StoredRecord()->applied, (ReplicationPoint{4, Day(4)}));
  // The first round had change 4 to apply. Now change 5 is the next one, so its date becomes the
  // round's error.
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);
  EXPECT_EQ(u.status().error, "change 5 is dated 9999-12-31T23:59:59Z, in the future");
  EXPECT_EQ(StoredRecord()->applied.sequence, 4);

  Publish(5);
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kOk) << u.status().error;
  EXPECT_EQ(StoredRecord()->applied, (ReplicationPoint{5, Day(5)}));
}

// Free space as a small volume would report it.
class SmallVolume final : public FileSystemWrapper {
 public:
  explicit SmallVolume(int64_t free) : FileSystemWrapper(DefaultFileSystem()), free_(free) {}
  // The same figure at each call, however much has been written.
  Result<int64_t> FreeSpace(const std::string&) override { return free_; }

 private:
  const int64_t free_;
};

TEST_F(UpdaterTest, AChangeLargerThanItMayBeIsFetchedAgainAndLeavesNothingBehind) {
  constexpr int64_t kMB = 1 << 20;
  // 2 MB of blanks in a valid change: a few kilobytes on the wire.
  const std::string bomb = "<osmChange version=\"0.6\">" + std::string(2 * kMB, ' ') +
                           "<modify><node id=\"1\" version=\"5\" lat=\"1\" lon=\"1\"/></modify>"
                           "</osmChange>\n";
  // Starts with a zero byte and so is no gzip file. The expected error is still the size, which
  // shows that the bound applies during the download, before unpacking.
  std::string noise(2 * kMB, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
  struct Case {
    std::string name;
    int64_t max_change, free;
    bool on_the_wire;  // the file itself is past the bound, not only what it unpacks to
    std::string error;
  };
  // In the first two cases half the free space is 50,000 MB, so the 1 MB setting decides. In the
  // third the setting is 4096 MB and half of 3 MB is 1.5 MB, too little for the 2 MB change; the
  // message shows it as 1 MB.
  const Case cases[] = {
      {"unpacks past the setting", kMB, 100'000 * kMB, false, "change 5 is larger than 1 MB"},
      {"past the setting on the wire", kMB, 100'000 * kMB, true, "change 5 is larger than 1 MB"},
      {"past half the free space", 4096 * kMB, 3 * kMB, false,
       "change 5 does not fit in the free space of " + dir_.Join("changes") +
           " (1 MB left for changes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::system(("rm -rf " + dir_.Join("upstream") + " " + dir_.Join("applied")).c_str());
    SmallVolume volume(c.free);
    // Has to be set before updater() below, which passes the pointer on.
    fs_ = &volume;
    Record(3);
    Publish(1, 4);
    Publish(5, bomb);
    if (c.on_the_wire) dir_.Write("upstream/" + SequencePath(5) + ".osc.gz", noise);
    Updater& u = updater("testland", "", c.max_change);
    u.Round();
    EXPECT_EQ(Applied(), Day(4) + " 000000004.osc\n");
    // The first round applied change 4 and left 5 out; this one has nothing but 5 and reports why
    // it fails.
    u.Round();
    EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);
    EXPECT_EQ(u.status().error, c.error);
    EXPECT_FALSE(DefaultFileSystem()->Exists(dir_.Join("changes")));

    Publish(5);
    u.Round();
    EXPECT_EQ(u.status().health, ReplicationHealth::kOk) << u.status().error;
    EXPECT_EQ(StoredRecord()->applied.sequence, 5);
    // volume ends with this pass of the loop, so fs_ must not keep pointing to it.
    fs_ = DefaultFileSystem();
  }
}

TEST_F(UpdaterTest, AStopEndsAFetchFromAServerThatHoldsTheChange) {
  Record(3);
  Publish(1, 5);
  stalled_ = SequencePath(5) + ".osc.gz";
  std::atomic<bool> asked{false};
  // Runs on the server's thread, hence the atomic. Once true, asked stays true whatever is
  // requested later.
  on_request_ = [&](const std::string& name) { asked = asked || name == stalled_; };
  Updater& u = updater();
  std::future<void> round = std::async(std::launch::async, [&] { u.Round(); });
  // Waits up to 6000 times 10 ms, a minute, for the stalled file to be requested, so that the stop
  // falls inside the fetch and not before it.
  for (int i = 0; i < 6000 && !asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  stop_ = true;
  ASSERT_EQ(round.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(u.interrupted());
  // Change 4 could be fetched whole before the stall, yet an interrupted round does not apply what
  // it has. The next uninterrupted round applies 4 and 5 together.
  EXPECT_EQ(runner_.writes, 0);
  EXPECT_NE(u.status().health, ReplicationHealth::kStopped);
  EXPECT_FALSE(DefaultFileSystem()->Exists(dir_.Join("changes")));

  stop_ = false;
  stalled_.clear();
  u.Round();
  EXPECT_EQ(Applied(), Day(5) + " 000000004.osc 000000005.osc\n");
}

// A clock the test sets; read from any thread.
class SetClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_.load(); }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  // Starts after every date Day() can give, since those end on 28 November 2026, so no published
  // change counts as being in the future. Atomic because a hook sets it on the server's thread
  // while the round reads it.
  std::atomic<std::chrono::system_clock::time_point> now_{
      std::chrono::system_clock::from_time_t(*UtcSeconds("2026-12-01T00:00:00Z"))};
};

TEST_F(UpdaterTest, ARoundFetchesForHalfAnHourAtMostAndAppliesWhatItHas) {
  SetClock clock;
  clock_ = &clock;
  Record(3);
  Publish(1, 6);
  // Change 4 comes so slowly that the round's time is over after it.
  on_request_ = [&](const std::string& name) {
    // 31 minutes pass as change 4 is requested, one more than the round has. Change 4 is still
    // completed and applied, since the limit is checked before starting on change 5.
    if (name == SequencePath(4) + ".osc.gz") clock.Set(clock.Now() + std::chrono::minutes(31));
  };
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(Applied(), Day(4) + " 000000004.osc\n");
  EXPECT_NE(log_.find("Applying what came before: the round's 30 minutes are over before change 5"),
            std::string::npos)
      << log_;
  EXPECT_EQ(u.status().next_check, std::chrono::system_clock::to_time_t(clock.Now()));  // at once

  // Change 4 is recorded and not requested again, so the clock stands still and both remaining
  // changes fit into one round.
  u.Round();
  EXPECT_EQ(Applied(), Day(4) + " 000000004.osc\n" + Day(6) + " 000000005.osc 000000006.osc\n");
}

TEST_F(UpdaterTest, AChangeThatStaysMissingStopsTheUpdates) {
  Record(3);
  Publish(1, 6);
  ::unlink(dir_.Join("upstream/" + SequencePath(4) + ".osc.gz").c_str());
  Updater& u = updater();
  // Change 4's state file and the later changes are still there; only its body is gone. The first
  // failures are retried, as another test shows, but by the sixth round the updates must have
  // stopped.
  for (int round = 0; round < 6; ++round) u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kStopped);
  EXPECT_NE(u.status().error.find("the server no longer has it"), std::string::npos) << u.status().error;
  EXPECT_EQ(runner_.writes, 0);
}

TEST_F(UpdaterTest, AFailedWritersLockIsClearedAndTheRecordWaitsForACommit) {
  Record(3);
  Publish(1, 5);
  // The script exits before removing its lock, which then holds the pid of a process that has
  // ended. The updater is expected to clear it and to leave the record at 3.
  dir_.Write("writer-exit", "255");
  Updater& u = updater();
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kRetrying);
  EXPECT_EQ(u.status().error, "update_from_dir: stopped with status 255");
  EXPECT_EQ(StoredRecord()->applied.sequence, 3);
  EXPECT_FALSE(DefaultFileSystem()->Exists(db_ + "/osm_base_shadow.lock"));
  EXPECT_NE(log_.find("Removed the write lock the failed writer left"), std::string::npos);

  // A lock of another writer is not ours to remove.
  dir_.Write("db/osm_base_shadow.lock", "1\n");
  u.Round();
  // The script leaves an existing lock alone, so this one still names process 1 and not the failed
  // writer. It must survive the failure, and the test removes it by hand.
  EXPECT_EQ(ReadAll(db_ + "/osm_base_shadow.lock").substr(0, 2), "1\n");
  ::unlink((db_ + "/osm_base_shadow.lock").c_str());

  dir_.Write("writer-exit", "0");
  u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kOk);
  EXPECT_EQ(Applied(), Day(5) + " 000000004.osc 000000005.osc\n");
  EXPECT_EQ(StoredRecord()->applied.sequence, 5);
}

TEST_F(UpdaterTest, ChangesTheDatabaseRefusesThreeTimesStopTheUpdates) {
  Record(3);
  Publish(1, 4);
  dir_.Write("writer-exit", "3");
  Updater& u = updater();
  // The record stays at 3, so each round hands the same change 4 to the writer and is refused
  // again; the third refusal stops the updates.
  for (int round = 0; round < 3; ++round) u.Round();
  EXPECT_EQ(u.status().health, ReplicationHealth::kStopped);
  EXPECT_EQ(u.status().error, "update_from_dir: stopped with status 3 (3 times)");
  EXPECT_EQ(StoredRecord()->applied.sequence, 3);
}

TEST(UpdateInterval, AnHourButAMinuteOnMinutelyStreams) {
  // Results are in seconds. The minutely path counts with or without its trailing slash.
  EXPECT_EQ(DefaultUpdateInterval("https://p/replication/minute/"), 60);
  EXPECT_EQ(DefaultUpdateInterval("https://p/replication/minute"), 60);
  EXPECT_EQ(DefaultUpdateInterval("https://d/europe/monaco-updates/"), 3600);
}

}  // namespace
}  // namespace mapkeeper
