/*
 * Drives a RegionManager through its public calls and judges it by four things: what the calls
 * return, the files it leaves in a temporary directory, the calls its peers recorded and the lines
 * it logged. A test first writes region.json, region.conf or loader-state.json, then calls
 * Start(), which builds a manager that reads them, then scripts what the peers report and asks
 * again, since a read is also what triggers a refresh. Four fixtures build on each other, from
 * plain regions over the loader's state file and the disk to a running supervisord process.
 * Verifications and dispatcher restarts run behind the calls, so their results are polled or
 * waited for, while effects of the call itself are checked at once. Time for back-offs comes from
 * a fake clock that moves when a test advances it.
 */
#include "region/region_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <tuple>

#include "common/http_client.h"
#include "overpass/loader_state.h"
#include "overpass/region_conf.h"
#include "supervisord/supervisord_client.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/supervisord_daemon.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;
using testing::Download;
using testing::FakeClock;
using testing::FakeDownloader;
using testing::FakeHttpClient;
using testing::FakeSupervisor;
using testing::LogCapture;
using testing::ReadWholeFile;
using testing::SupervisordDaemon;
using testing::TempDir;
using testing::WaitUntil;

const char kExtract[] = "http://127.0.0.1:9/";
const char kPlanetServer[] = "http://127.0.0.2:9";
// The last path segment matters as much as the URL: a region added with it is looked for as
// "germany-latest.osm.pbf" in the downloads directory, and WriteState() and WriteLoaderState()
// name that same file.
const char kPbfUrl[] = "http://127.0.0.1:9/europe/germany-latest.osm.pbf";
// Has to equal what the manager derives from kPlanetServer for the planet, because
// AddPlanetRegion() takes no URL and its result is compared with this one.
const char kTorrentUrl[] = "http://127.0.0.2:9/pbf/planet-latest.osm.pbf.torrent";
// MD5 of "hello\n".
const char kHello[] = "b1946ac92492d2347c6235b4d2611184";

// The real file system, counting writes by file name; writes of a broken
// name fail.
class CountingFs final : public FileSystemWrapper {
 public:
  // Operations not overridden below go through to the real file system, so modes, links and FIFOs
  // behave as they do on a disk.
  CountingFs() : FileSystemWrapper(DefaultFileSystem()) {}
  // The attempt is counted before it is decided whether it fails, so writes() includes the failed
  // ones and a count of 0 means that no write was even tried. Files a test places with
  // dir_.Write() do not pass through here and are not counted.
  Status WriteFile(const std::string& path, const std::string& content, mode_t mode) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Keyed by the base name alone: files of one name in different directories would share a
    // counter.
    ++writes_[BaseName(path)];
    auto broken = broken_.find(BaseName(path));
    // A count of 1 fails one write, drops to 0 and lets the next through. The default of -1 only
    // moves further from 0 with each failure, so it goes on failing until Break() sets it anew.
    if (broken != broken_.end() && broken->second != 0) {
      --broken->second;
      return Error::New("write " + path + ": disk full");
    }
    // The real write happens with mu_ held, so two threads writing at the same moment are put one
    // after the other.
    return FileSystemWrapper::WriteFile(path, content, mode);
  }
  // Writing "name" fails the next "times" times (-1: always, 0: never).
  void Break(const std::string& name, int times = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces whatever count was left, which is why Break(name, 0) mends a name that was broken
    // for good.
    broken_[name] = times;
  }
  // Looking up a name that was not written yet inserts it with 0, so the method cannot be const.
  int writes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_[name];
  }
  // The free space of directory "dir" as the manager asks for it: "bytes",
  // or an error when nothing; unset directories have the real disk's.
  Result<int64_t> FreeSpace(const std::string& path) override {
    // The lookup uses the whole path as the manager spells it, unlike the write counters. A
    // directory set under another spelling would miss and report the real disk.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = free_.find(path);
    if (it == free_.end()) return FileSystemWrapper::FreeSpace(path);
    // An entry without a value stands for a disk that cannot be asked; a missing entry is
    // something else and was passed on above.
    if (!it->second) return Error::New("statvfs " + path + ": Input/output error");
    return *it->second;
  }
  void SetFree(const std::string& dir, std::optional<int64_t> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    free_[dir] = bytes;
  }

 private:
  // Guards the three maps: the test's thread sets and reads them while the manager's background
  // work may be writing files.
  std::mutex mu_;
  std::map<std::string, int> writes_;
  std::map<std::string, int> broken_;
  // Three cases are kept apart: no entry (real disk), an entry without a value (the query fails)
  // and an entry with the bytes to report.
  std::map<std::string, std::optional<int64_t>> free_;
};

// Compact text of a list for comparing whole states. Proxy passwords are kept, so a change in them
// would show as well.
std::string Encode(const RegionList& list) {
  // "null" (there has been no list) and "[]" (a list that was emptied) are different states of the
  // manager, and tests tell them apart.
  if (!list) return "null";
  Json j = Json::array();
  for (const RegionState& r : *list) j.push_back(r.ToJson(RegionState::Secrets::kKept));
  return EncodeJson(j);
}

// Holds the peers, the directories and at most one manager. Peers and files survive Start(), so
// calling it twice acts like a restart of the service on the same disk with the same aria2 and
// supervisord.
class RegionManagerTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so dir_ can be used. Both directories have to exist
  // before a test writes files into them or starts a manager on them.
  RegionManagerTest() {
    std::filesystem::create_directories(dir_.Join("db"));
    std::filesystem::create_directories(dir_.Join("downloads"));
  }

  RegionManager& Start() {
    // The old manager has to be gone before the new one is built. Assigning alone would construct
    // the new one first, and for a moment two managers would work on the same state file, the old
    // one perhaps still saving.
    manager_.reset();
    // The limits in disk_ are handed over here, so a test that wants other ones sets them before
    // it calls Start() or StartWithDownload().
    manager_ = std::make_unique<RegionManager>(
        dir_.Join("db"), dir_.Join("downloads"), dir_.Join("db"),
        RegionDefinitions(kExtract, kPlanetServer),
        RegionManager::Peers{&aria2_, &supervisor_, &http_, &fs_, &clock_},
        RegionManager::kMD5Timeout, disk_);
    return *manager_;
  }

  std::string Db(const std::string& name) const { return dir_.Join("db/" + name); }
  std::string Downloads(const std::string& name) const { return dir_.Join("downloads/" + name); }

  // Starts a manager holding only the region "r", which downloads "url"
  // as gid1.
  void StartWithDownload(const std::string& url) {
    manager_.reset();  // a verification still running saves as it ends
    // Without a state file the new manager begins with no list, which makes "r" its single region.
    // The ID gid1 relies on the fake not having handed out any yet; tests that come here in a loop
    // call aria2_.Reset() first.
    std::filesystem::remove(Db("region.json"));
    Start();
    // A failed ASSERT leaves this helper and not the calling test, which then goes on with
    // whatever the manager holds.
    ASSERT_TRUE(manager_->AddRegion("r", url, "", "R", "R", "", "").ok());
  }

  // The one region, after a refresh.
  RegionState Refreshed() {
    // Reading the list is what makes the manager look at aria2, so there is no separate refresh
    // call. A missing or empty list is reported with its text and answered with a default state,
    // which lets the caller's own checks fail instead of reading an element that is not there.
    RegionList list = manager_->GetActiveRegions();
    EXPECT_TRUE(list && list->size() == 1) << Encode(list);
    return list && !list->empty() ? list->front() : RegionState{};
  }

  // Refreshes until the region has left "downloading" (its verification
  // runs on a worker).
  RegionState Settled() {
    // Assigned inside the polling condition, so the state returned is the very one that ended the
    // wait and not a later read. "Waiting" counts as having left "downloading" too. Each poll is a
    // refresh, and the first one may be what starts the verification.
    RegionState r;
    EXPECT_TRUE(
        WaitUntil([&] { return (r = Refreshed()).status != RegionStatus::kDownloading; }, 20s));
    return r;
  }

  // Makes the MD5 server hold its answer (a 404) until the promise is kept.
  std::promise<void> HoldMd5Answer() {
    // The test has to keep the promise before it destroys the manager itself, because the
    // manager's end waits for the verification. If a test returns early, its promise is destroyed
    // before the fixture is; that makes the shared state ready as well, so wait() returns and the
    // worker can finish.
    std::promise<void> release;
    // A future can be taken from a promise once and cannot be copied, while the handler is stored
    // as a copyable function. The shared one is captured by value, so it outlives this method and
    // can serve several requests.
    std::shared_future<void> released = release.get_future().share();
    http_.SetAnswer([released](const HttpRequest&) -> Result<HttpResponse> {
      // wait() and not get(): it returns without throwing even when the promise was dropped
      // instead of kept.
      released.wait();
      return HttpResponse{404, "", std::nullopt};
    });
    return release;
  }

  // A prepared state file of regions in the given statuses, ids "a", "b"...
  // (past "z": "r26", "r27"...).
  void WriteState(const std::vector<RegionStatus>& statuses) {
    // Has to run before Start(), which is when the manager reads the file. It replaces the whole
    // file, so a test can call it again to prepare a restart.
    Json list = Json::array();
    for (size_t i = 0; i < statuses.size(); ++i) {
      // Appended, not prefixed: GCC 12 warns wrongly of an overlap in the latter.
      const std::string id = i < 26 ? std::string(1, static_cast<char>('a' + i))
                                    : std::string("r").append(std::to_string(i));
      // Ids stay unique over the whole range: index 17 gives "r" and index 26 gives "r26", never
      // "r" again. The 1000 regions of the cap test depend on it.
      RegionState r;
      r.region = Region{.id = id,
                        .name = "名" + id,
                        .name_en = "N",
                        .planet_url = kPbfUrl,
                        .diff_url = "http://d/"};
      r.status = statuses[i];
      // The "gid-" form cannot be confused with the gid1, gid2... the fake hands out, so a
      // recorded "remove gid-a" surely belongs to a prepared region.
      r.download_gid = "gid-" + id;
      // All prepared regions name one and the same file, and it is not created here. Tests about
      // sharing or deleting files use WriteRegions() instead, which gives each region its own.
      r.download_path = Downloads("germany-latest.osm.pbf");
      // The form with secrets is what the manager itself stores; the hidden form would put a
      // masked proxy into the state.
      list.push_back(r.ToJson(RegionState::Secrets::kKept));
    }
    dir_.Write("db/region.json", EncodeJsonIndented(list));
  }

  // Declared first and so destroyed last: the directory is still there while the members below,
  // the manager among them, come to their end.
  TempDir dir_;
  FakeDownloader aria2_;
  FakeSupervisor supervisor_;
  FakeClock clock_;
  FakeHttpClient http_;
  CountingFs fs_;
  // Captures from the fixture's construction on, so messages of Start() are in it too. Tests that
  // compare the complete list clear it after starting.
  LogCapture log_;
  // Default limits unless a test changes them before the manager is built.
  DiskLimits disk_;
  std::unique_ptr<RegionManager> manager_;  // last: its worker uses the fakes
};

//----------------------------------------------------------------------------
// Progress

TEST(CalcProgress, WholePercentCappedAtHundred) {
  // Both sizes are text because aria2 reports lengths as decimal strings; parsing them is part of
  // what is being judged.
  struct Case {
    const char* completed;
    const char* total;
    int64_t percent;
  };
  // The result is cut, not rounded: 1023/1024 is 99.9 percent and gives 99. More than the total is
  // capped at 100, but nothing caps below, so -512 of 1024 gives -50. A total of zero or less
  // gives 0 and avoids the division. Text that is not wholly a number gives 0: a leading blank, an
  // exponent and "+-5" are refused, a single plus is taken. The largest 64-bit value over itself
  // has to give 100, although multiplying it by 100 would overflow 64 bits; twenty nines do not
  // fit at all and give 0.
  const Case cases[] = {
      {"512", "1024", 50},
      {"1023", "1024", 99},
      {"0", "1024", 0},
      {"2048", "1024", 100},
      {"512", "0", 0},
      {"512", "-5", 0},
      {"x", "1024", 0},
      {"512", "", 0},
      {"512", "1e3", 0},
      {" 512", "1024", 0},
      {"+512", "1024", 50},
      {"-512", "1024", -50},
      {"+-5", "10", 0},
      {"9223372036854775807", "9223372036854775807", 100},
      {"99999999999999999999", "1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calcProgress(c.completed, c.total), c.percent) << c.completed << "/" << c.total;
  }
}

//----------------------------------------------------------------------------
// Adding and removing

TEST_F(RegionManagerTest, AddRecordsADownloadingRegionAndSavesIt) {
  Start();
  // Before the first region there is no list at all, which is not the same as an empty one.
  EXPECT_FALSE(manager_->GetActiveRegions().has_value());
  Result<RegionState> added =
      manager_->AddRegion("germany-latest", kPbfUrl, "http://d/germany-updates/", "德国", "Germany",
                          "3.9G", "http://u:s3cret@p:1");
  ASSERT_TRUE(added.ok()) << added.error().message();
  // The text fixes the order of the fields as well as their values. The name doubles as the
  // description, and with no name of its own yet the download shows its source URL. Progress and
  // path are left out while they are 0 and empty.
  const std::string json =
      R"({"id":"germany-latest","name":"德国","name_en":"Germany","planet_url":")" +
      std::string(kPbfUrl) +
      R"(","diff_url":"http://d/germany-updates/","approx_size":"3.9G","description":"德国",)"
      R"("description_en":"Germany","status":"downloading","download_gid":"gid1","download_name":")" +
      kPbfUrl + R"(","proxy":"http://u:s3cret@p:1"})";
  EXPECT_EQ(EncodeJson(added->ToJson(RegionState::Secrets::kKept)), json);
  // aria2 gets the proxy with its password; it could not log in to it with the masked form.
  EXPECT_EQ(aria2_.added,
            (std::vector<std::pair<std::string, std::string>>{{kPbfUrl, "http://u:s3cret@p:1"}}));
  // The state file keeps the proxy whole and is the service's alone;
  // replies never show its password.
  EXPECT_EQ(EncodeJson(ParseJson(ReadWholeFile(Db("region.json"))).value()), "[" + json + "]");
  struct stat st {};
  ASSERT_EQ(stat(Db("region.json").c_str(), &st), 0);
  // The mask leaves just the permission bits; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(added->ToJson(RegionState::Secrets::kHidden)["proxy"], "http://u:***@p:1");
  // With a wait of 0 ms the line has to be there already, so it was logged before AddRegion()
  // returned.
  EXPECT_TRUE(log_.WaitForMessage("Added region germany-latest, download GID: gid1", 0ms));
}

TEST_F(RegionManagerTest, PlanetIsAddedWithoutItsFlag) {
  Start();
  Result<RegionState> planet = manager_->AddPlanetRegion("");
  ASSERT_TRUE(planet.ok());
  // The comparison covers the whole text, so it also shows that no "is_planet" field is written,
  // whereas a planet recovered from a hand-written region.conf does carry one (see
  // StartUpRecovery). The download is the torrent and not the extract itself.
  EXPECT_EQ(EncodeJson(planet->ToJson(RegionState::Secrets::kKept)),
            R"({"id":"planet","name":"全球","name_en":"Planet","planet_url":")" +
                std::string(kTorrentUrl) +
                R"(","diff_url":"http://127.0.0.2:9/replication/minute/","approx_size":"87 GB",)"
                R"("description":"全球","description_en":"Planet","status":"downloading",)"
                R"("download_gid":"gid1","download_name":")" +
                kTorrentUrl + R"("})");
  // The ID is checked before aria2 is asked, which is why the second call leaves the count of
  // added downloads at one.
  Result<RegionState> again = manager_->AddPlanetRegion("");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "region planet is already added");
  EXPECT_EQ(aria2_.added.size(), 1u);
}

TEST_F(RegionManagerTest, ListIsCappedAtAThousandRegions) {
  // Failed regions are settled, so a list of this size causes no questions to aria2 on refresh.
  WriteState(std::vector<RegionStatus>(RegionManager::kMaxRegions, RegionStatus::kError));
  Start();
  // The cap is checked before the download is started: nothing reaches aria2. The number in the
  // message ties the test to the value of kMaxRegions.
  Result<RegionState> added = manager_->AddRegion("one-more", kPbfUrl, "", "O", "O", "", "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "too many regions (at most 1000)");
  EXPECT_TRUE(aria2_.added.empty());
  ASSERT_TRUE(
      manager_->RemoveRegion(manager_->GetActiveRegions()->front().region.id, FileRemoval::kKeep)
          .ok());
  // 999 regions are left after the removal, and the thousandth is allowed: the cap is inclusive.
  EXPECT_TRUE(manager_->AddRegion("one-more", kPbfUrl, "", "O", "O", "", "").ok());
}

TEST_F(RegionManagerTest, FailedDownloadStartRecordsNothing) {
  Start();
  // Set before the add, so the fake refuses this very download.
  aria2_.add_error = Error::New("not connected to aria2");
  Result<RegionState> added = manager_->AddRegion("r", kPbfUrl, "", "R", "R", "", "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "failed to start download: not connected to aria2");
  EXPECT_FALSE(manager_->GetActiveRegions().has_value());
  // No write was attempted at all, since failed attempts would be counted too. The order behind it
  // is aria2 first, then the list and the file, so there is nothing to undo.
  EXPECT_EQ(fs_.writes("region.json"), 0);
}

TEST_F(RegionManagerTest, RemoveStopsOnlyALiveDownload) {
  // One region for each way a removal can go: the first two still have a download that aria2 may
  // be working on, the last two do not.
  WriteState({RegionStatus::kDownloading, RegionStatus::kWaiting, RegionStatus::kDownloaded,
              RegionStatus::kError});
  Start();
  Status missing = manager_->RemoveRegion("zzz", FileRemoval::kKeep);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "region zzz not found");
  // An unknown ID returns before anything is saved.
  EXPECT_EQ(fs_.writes("region.json"), 0);

  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_TRUE(manager_->RemoveRegion(id, FileRemoval::kKeep).ok()) << id;
  }
  // aria2's failure to remove does not keep the region.
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid-a", "remove gid-b"}));
  // An emptied list stays a list. The same "[]" in the file matters at the next start, where it
  // keeps region.conf from being used to rebuild a region.
  EXPECT_EQ(Encode(manager_->GetActiveRegions()), "[]");
  EXPECT_EQ(ReadWholeFile(Db("region.json")), "[]");
}

//----------------------------------------------------------------------------
// Following downloads in aria2

TEST_F(RegionManagerTest, RefreshFollowsWhatAria2Reports) {
  // One row is one report of aria2 and what a single refresh has to make of it.
  struct Case {
    const char* what;
    std::string url;
    // Applied after the region has been added, because the row describes how aria2 answers the
    // refresh and not the add.
    std::function<void(FakeDownloader&)> aria2;
    std::vector<std::string> files;  // created in the downloads directory
    RegionStatus status;
    int64_t progress;
    std::string download_name;  // "" for the source URL
    std::string download_path;
    // Whether the refresh has to write region.json. A new status does; new progress alone does
    // not, so a running download does not cause a write on each read.
    bool saved;
  };
  const std::string dl = dir_.Join("downloads");
  // Leaves the list of files empty, so the path has to be put together from aria2's directory and
  // the last segment of the URL: "/aria2/dir" + "/planet-latest.osm.pbf.torrent".
  auto complete = [&](FakeDownloader& a) {
    DownloadInfo d = Download("gid1", "complete", "10", "10");
    d.dir = "/aria2/dir";
    a.stopped = std::vector<DownloadInfo>{d};
  };
  // The rows separate "aria2 says it is gone" from "aria2 could not be asked". When any list or
  // the single query fails, the region is left as it is and nothing is saved, because a GID
  // missing from an incomplete answer proves nothing. When all answer and the GID is unknown, the
  // disk decides: an absent file, one with its ".aria2" control file still beside it, or a URL
  // whose last segment is ".." and so names no file all make the download lost.
  const Case cases[] = {
      {"active",
       kPbfUrl,
       [](FakeDownloader& a) { a.active = std::vector{Download("gid1", "active", "512", "1024")}; },
       {},
       RegionStatus::kDownloading,
       50,
       "",
       "",
       false},
      {"waiting",
       kPbfUrl,
       [](FakeDownloader& a) {
         // A paused download is in aria2's waiting list and is shown as waiting, with its progress
         // kept: 300 of 1000 gives 30.
         a.waiting = std::vector{Download("gid1", "paused", "300", "1000")};
       },
       {},
       RegionStatus::kWaiting,
       30,
       "",
       "",
       false},
      {"failed",
       kPbfUrl,
       [](FakeDownloader& a) {
         // For a failed download the name shown turns into aria2's own error text.
         DownloadInfo d = Download("gid1", "error");
         d.error_message = "Resource not found";
         a.stopped = std::vector{d};
       },
       {},
       RegionStatus::kError,
       0,
       "Resource not found",
       "",
       true},
      {"removed in aria2",
       kPbfUrl,
       [](FakeDownloader& a) { a.stopped = std::vector{Download("gid1", "removed")}; },
       {},
       RegionStatus::kError,
       0,
       "download lost",
       "",
       true},
      {"torrent complete, no files",
       kTorrentUrl,
       complete,
       {},
       RegionStatus::kDownloaded,
       0,
       "",
       "/aria2/dir/planet-latest.osm.pbf.torrent",
       true},
      {"aria2 away",
       kPbfUrl,
       [](FakeDownloader& a) { a.active = Error::New("not connected to aria2"); },
       {},
       RegionStatus::kDownloading,
       0,
       "",
       "",
       false},
      {"one list failed",
       kPbfUrl,
       [](FakeDownloader& a) { a.waiting = Error::New("RPC error -1: connection lost"); },
       {},
       RegionStatus::kDownloading,
       0,
       "",
       "",
       false},
      {"beyond the lists, active",
       kPbfUrl,
       [](FakeDownloader& a) { a.known["gid1"] = Download("gid1", "active", "1", "4"); },
       {},
       RegionStatus::kDownloading,
       25,
       "",
       "",
       false},
      {"beyond the lists, complete",
       kTorrentUrl,
       [](FakeDownloader& a) {
         // On none of the lists but known when asked for by its GID: the lists are limited in
         // length, so a miss there is followed by a single query. The path aria2 names in its
         // files is taken as it stands.
         DownloadInfo d = Download("gid1", "complete");
         d.files = std::vector<FileInfo>{{"/aria2/planet.torrent", "10"}};
         a.known["gid1"] = d;
       },
       {},
       RegionStatus::kDownloaded,
       0,
       "",
       "/aria2/planet.torrent",
       true},
      {"tellStatus failed",
       kPbfUrl,
       [](FakeDownloader& a) { a.tell_error = Error::New("RPC error -1: connection lost"); },
       {},
       RegionStatus::kDownloading,
       0,
       "",
       "",
       false},
      {"lost, file still partial",
       kPbfUrl,
       [](FakeDownloader&) {},
       {"germany-latest.osm.pbf", "germany-latest.osm.pbf.aria2"},
       RegionStatus::kError,
       0,
       "download lost",
       "",
       true},
      {"lost, no file",
       kPbfUrl,
       [](FakeDownloader&) {},
       {},
       RegionStatus::kError,
       0,
       "download lost",
       "",
       true},
      {"lost, URL names no file",
       "http://127.0.0.1:9/..",
       [](FakeDownloader&) {},
       {},
       RegionStatus::kError,
       0,
       "download lost",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file left by the row before would be found on disk by the "lost" rows and turn their loss
    // into a verification.
    std::filesystem::remove_all(dir_.Join("downloads"));
    std::filesystem::create_directories(dir_.Join("downloads"));
    for (const std::string& f : c.files) dir_.Write("downloads/" + f, "x");
    // Starts the fake's GIDs over, so the region of this row is gid1 again as the reports expect.
    aria2_.Reset();
    StartWithDownload(c.url);
    c.aria2(aria2_);
    // Taken after the region was added, since adding saves the state itself.
    int saves = fs_.writes("region.json");

    RegionState r = Refreshed();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.download_progress, c.progress);
    // With no name of its own the region shows the URL it is downloaded from.
    EXPECT_EQ(r.DownloadName(), c.download_name.empty() ? c.url : c.download_name);
    EXPECT_EQ(r.download_path, c.download_path);
    EXPECT_EQ(fs_.writes("region.json") > saves, c.saved);
    // A decided region is not looked at again.
    if (c.saved && r.status != RegionStatus::kDownloading) {
      aria2_.calls.clear();
      EXPECT_EQ(Refreshed().status, c.status);
      // Not even the lists are asked for: with every region settled there is nothing to learn from
      // aria2.
      EXPECT_TRUE(aria2_.calls.empty());
    }
  }
}

TEST_F(RegionManagerTest, MissingDownloadIsLoggedWithItsFile) {
  // The fake knows nothing about gid1, neither on a list nor by itself, which is the situation of
  // an aria2 that lost its session.
  StartWithDownload(kPbfUrl);
  // No ".aria2" file is written beside it, so the file passes for complete and goes to
  // verification instead of being given up.
  dir_.Write("downloads/germany-latest.osm.pbf", "x");
  Refreshed();
  EXPECT_TRUE(log_.WaitForMessage(
      "Download GID gid1 not in aria2 but file germany-latest.osm.pbf exists on disk, verifying it",
      0ms));
  // The same loss without a file on disk takes the other branch, and its message names what was
  // looked for.
  ASSERT_TRUE(manager_->AddRegion("s", "http://x/y.osm.pbf", "", "S", "S", "", "").ok());
  manager_->GetActiveRegions();
  EXPECT_TRUE(log_.WaitForMessage(
      "Download GID gid2 not found in aria2 and file y.osm.pbf not on disk", 0ms));
}

TEST_F(RegionManagerTest, AsksForTheListsOncePerRefresh) {
  Start();
  // Several regions with live downloads, so that a query per region would show as counts of three.
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(manager_->AddRegion(id, kPbfUrl, "", id, id, "", "").ok());
  }
  aria2_.active = std::vector{Download("gid1", "active"), Download("gid2", "active"),
                              Download("gid3", "active")};
  manager_->GetActiveRegions();
  // The comparison is with the whole map: besides one call per list there was no query for a
  // single GID, because all three were found in the active list.
  EXPECT_EQ(aria2_.calls,
            (std::map<std::string, int>{{"active", 1}, {"stopped", 1}, {"waiting", 1}}));
}

TEST_F(RegionManagerTest, FileFoundOnDiskIsVerifiedLikeAFinishedDownload) {
  struct Case {
    const char* content;
    RegionStatus status;
  };
  // The first content has another MD5 than the published one; the second is the text whose MD5
  // kHello holds.
  const Case cases[] = {
      {"seventeen bytes!\n", RegionStatus::kError},
      {"hello\n", RegionStatus::kDownloaded},
  };
  // One answer serves both rows, so the file's content alone makes the difference.
  http_.SetAnswer([](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, std::string(kHello) + "  germany-latest.osm.pbf\n", std::nullopt};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    aria2_.Reset();
    // Present before the region is added: an existing file of that name does not stop a region
    // from being added, unlike a plain download (see
    // DownloadsAreRefusedWhereTheyWouldLandOnAnExtract).
    dir_.Write("downloads/germany-latest.osm.pbf", c.content);
    StartWithDownload(kPbfUrl);
    RegionState r = Settled();
    EXPECT_EQ(r.status, c.status);
    // The path is kept for a file that failed its check too, so that a later removal of the region
    // knows which file to delete.
    EXPECT_EQ(r.download_path, Downloads("germany-latest.osm.pbf"));
    // The checksum is looked for beside the source, under the full URL with ".md5" added.
    EXPECT_EQ(http_.requests().back().url, std::string(kPbfUrl) + ".md5");
  }
}

TEST_F(RegionManagerTest, TorrentIsFollowedToTheExtractItDescribes) {
  StartWithDownload(kTorrentUrl);
  DownloadInfo torrent = Download("gid1", "complete", "10", "10");
  torrent.files = std::vector<FileInfo>{{"/aria2/planet-latest.osm.pbf.torrent", "10"}};
  // aria2 turns a finished torrent file into a new download with its own GID and names it here.
  torrent.followed_by = {"gid9"};
  aria2_.stopped = std::vector{torrent};
  aria2_.active = std::vector{Download("gid9", "active", "1", "4")};

  // The torrent's arrival is not the extract's.
  RegionState r = Refreshed();
  EXPECT_EQ(r.status, RegionStatus::kDownloading);
  // 1 of 4 from gid9. The torrent itself reports 10 of 10, so a value of 100 would mean the wrong
  // download was read.
  EXPECT_EQ(r.download_progress, 25);
  EXPECT_EQ(r.download_gid, "gid9");
  EXPECT_TRUE(log_.WaitForMessage("Download GID gid1 continues as download GID gid9", 0ms));
  // The new GID is saved at once: after a restart the region goes on with the extract and does not
  // take the finished torrent for it.
  EXPECT_NE(ReadWholeFile(Db("region.json")).find("\"download_gid\": \"gid9\""), std::string::npos);

  // Its file is verified against the MD5 file published beside the torrent.
  const std::string file = dir_.Write("downloads/planet-241209.osm.pbf", "hello\n");
  DownloadInfo extract = Download("gid9", "complete", "6", "6");
  extract.files = std::vector<FileInfo>{{file, "6"}};
  aria2_.active = std::vector<DownloadInfo>{};
  // The torrent stays on the stopped list as aria2 would keep it; the region now holds gid9 and
  // must not go back.
  aria2_.stopped = std::vector{torrent, extract};
  http_.SetAnswer([](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, std::string(kHello) + "  planet-241209.osm.pbf\n", std::nullopt};
  });
  r = Settled();
  EXPECT_EQ(r.status, RegionStatus::kDownloaded);
  EXPECT_EQ(r.download_path, file);
  // Built from the directory of the torrent's URL and the name of the downloaded file: ".../pbf/"
  // + "planet-241209.osm.pbf" + ".md5". The torrent's own name plus ".md5" would be a different
  // file.
  EXPECT_EQ(http_.requests().back().url, "http://127.0.0.2:9/pbf/planet-241209.osm.pbf.md5");
  EXPECT_TRUE(log_.WaitForMessage("MD5 verification passed for planet-241209.osm.pbf", 0ms));

  // Activation names the extract, not the torrent.
  ASSERT_TRUE(manager_->ActivateRegion("r").ok());
  EXPECT_NE(ReadWholeFile(Db("region.conf")).find("OVERPASS_PLANET_URL=\"file://" + file + "\""),
            std::string::npos);
}

//----------------------------------------------------------------------------
// Peers that hang

TEST_F(RegionManagerTest, ReadsAnswerWhileAria2HangsAndCatchUpAfter) {
  StartWithDownload(kPbfUrl);
  // The answer is ready but held back, so progress 50 can be seen no sooner than the hold ends.
  aria2_.active = std::vector{Download("gid1", "active", "1", "2")};
  aria2_.HoldLists(true);

  // The first read starts a refresh that aria2 holds up; it and every read
  // after it answer from the state last applied, and no second refresh
  // starts while the first one waits.
  EXPECT_EQ(Refreshed().download_progress, 0);
  // Makes sure the refresh has really reached aria2 before the next read; otherwise a second
  // refresh could be mistaken for the first.
  ASSERT_TRUE(aria2_.WaitForParked(1));
  EXPECT_EQ(Refreshed().download_progress, 0);
  EXPECT_EQ(aria2_.parked(), 1);

  // Changes do not wait for the refresh either.
  ASSERT_TRUE(manager_->AddRegion("s", kPbfUrl, "", "S", "S", "", "").ok());
  ASSERT_TRUE(manager_->RemoveRegion("s", FileRemoval::kKeep).ok());
  EXPECT_EQ(aria2_.parked(), 1);

  aria2_.HoldLists(false);
  // Polled, because the held refresh is applied by its own thread some time after it is let go. 1
  // of 2 gives 50.
  EXPECT_TRUE(WaitUntil([&] { return Refreshed().download_progress == 50; }, 20s));
}

TEST_F(RegionManagerTest, RegionIsShownOnlyOnceAria2HasTakenItsDownload) {
  Start();
  aria2_.HoldAdds(true);
  // AddRegion() blocks until aria2 has answered, so it needs a thread of its own while this one
  // looks at the manager.
  auto adding = std::async(std::launch::async,
                           [&] { return manager_->AddRegion("r", kPbfUrl, "", "R", "R", "", ""); });
  ASSERT_TRUE(aria2_.WaitForParked(1));
  // An add under way has reserved its ID but is not part of the list: a read shows nothing, a
  // second add is a duplicate and a removal finds no region. That way no one acts on a region
  // whose GID is not known yet.
  EXPECT_FALSE(manager_->GetActiveRegions().has_value());
  Result<RegionState> twice = manager_->AddRegion("r", kPbfUrl, "", "R", "R", "", "");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "region r is already added");
  Status removed = manager_->RemoveRegion("r", FileRemoval::kKeep);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "region r not found");

  // Has to come before get(), which waits for the held add to return.
  aria2_.HoldAdds(false);
  ASSERT_TRUE(adding.get().ok());
  // aria2 has to report gid1 now. Without it the refresh would take the new download for lost.
  aria2_.active = std::vector{Download("gid1", "active")};
  EXPECT_EQ(Refreshed().status, RegionStatus::kDownloading);
  EXPECT_EQ(aria2_.added.size(), 1u);
}

TEST_F(RegionManagerTest, ActivationAnswersWhileSupervisordHangs) {
  // Both regions have to be "downloaded", the one status from which a region can normally be
  // activated.
  WriteState({RegionStatus::kDownloaded, RegionStatus::kDownloaded});
  dir_.Write("db/region.conf", "old");  // nothing to repair at start
  Start();
  // From here on a restart request gets no answer, so an activation that waited for it would not
  // return.
  supervisor_.Hold(true);
  ASSERT_TRUE(manager_->ActivateRegion("a").ok());
  ASSERT_TRUE(manager_->ActivateRegion("b").ok());
  RegionList list = manager_->GetActiveRegions();
  // The second activation took the role from "a", which falls back to "downloaded" and can be
  // activated again.
  EXPECT_EQ((*list)[0].status, RegionStatus::kDownloaded);
  EXPECT_EQ((*list)[1].status, RegionStatus::kActive);
  EXPECT_EQ(parseShellVars(ReadWholeFile(Db("region.conf")))["REGION_ID"], "b");
  // Both calls have returned and region.conf is in place, yet no restart has gone through: the
  // files are what counts, the restart is just the signal to read them.
  EXPECT_TRUE(supervisor_.restarted().empty());

  // The restarts follow one at a time, the last for the last activation.
  supervisor_.Hold(false);
  ASSERT_TRUE(supervisor_.WaitForRestarts(2));
  // The later of the two messages, so once it is there the log can be searched for both.
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region b"));
  std::vector<std::string> all = log_.messages();
  auto signal_a =
      std::find(all.begin(), all.end(), "Signaling supervisord to restart dispatcher for region a");
  auto signal_b =
      std::find(all.begin(), all.end(), "Signaling supervisord to restart dispatcher for region b");
  // A missing message for "a" would give end(), which does not come before the one for "b", so the
  // comparison fails in that case as well.
  EXPECT_LT(signal_a, signal_b);
}

TEST_F(RegionManagerTest, ConcurrentActivationsLeaveOneActiveRegion) {
  // Eight regions, "a" to "h", matching the ids activated below.
  WriteState(std::vector<RegionStatus>(8, RegionStatus::kDownloaded));
  Start();
  std::vector<std::future<Status>> activations;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    // The id is captured by value because the loop variable moves on while the thread may not have
    // started.
    activations.push_back(
        std::async(std::launch::async, [this, id] { return manager_->ActivateRegion(id); }));
  }
  // Every call succeeds: an activation that loses the race is not an error, it is just replaced by
  // the next one.
  for (auto& a : activations) EXPECT_TRUE(a.get().ok());
  RegionList list = manager_->GetActiveRegions();
  std::vector<std::string> active;
  for (const RegionState& r : *list) {
    if (r.status == RegionStatus::kActive) active.push_back(r.region.id);
  }
  ASSERT_EQ(active.size(), 1u);
  // The list and region.conf have to name the same region. If the two were updated under separate
  // locks, the file of one activation could end up with the list of another.
  EXPECT_EQ(parseShellVars(ReadWholeFile(Db("region.conf")))["REGION_ID"], active[0]);
}

//----------------------------------------------------------------------------
// Verifying finished extracts

TEST_F(RegionManagerTest, CompletedExtractIsVerifiedAgainstItsMD5) {
  struct Case {
    // What the MD5 server answers; the extract itself is the same in all rows.
    HttpResponse md5;
    RegionStatus status;
    std::string download_name;
    std::string log;
  };
  // A matching sum passes. A 404 means no sum was published and the extract is accepted
  // unverified. A different sum fails the region, and so does any trouble like HTTP 500, since
  // then a sum may exist and was not compared. The reason is shown in place of the download's
  // name.
  const Case cases[] = {
      {{200, std::string(kHello) + "  germany-latest.osm.pbf\n", std::nullopt},
       RegionStatus::kDownloaded,
       kPbfUrl,
       "MD5 verification passed for germany-latest.osm.pbf"},
      {{404, "", std::nullopt},
       RegionStatus::kDownloaded,
       kPbfUrl,
       "No MD5 file available for germany-latest.osm.pbf, skipping verification"},
      {{200, "0123456789abcdef0123456789abcdef  x\n", std::nullopt},
       RegionStatus::kError,
       std::string("MD5校验失败: expected 0123456789abcdef0123456789abcdef, got ") + kHello,
       std::string("MD5 verification failed for germany-latest.osm.pbf: expected "
                   "0123456789abcdef0123456789abcdef, got ") +
           kHello},
      {{500, "", std::nullopt},
       RegionStatus::kError,
       "MD5校验失败: MD5 file HTTP 500",
       "MD5 verification failed for germany-latest.osm.pbf: MD5 file HTTP 500"},
  };
  // Written once: none of the outcomes, not even a failed check, removes or changes the file.
  const std::string file = dir_.Write("downloads/germany-latest.osm.pbf", "hello\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    aria2_.Reset();
    StartWithDownload(kPbfUrl);
    DownloadInfo d = Download("gid1", "complete");
    d.files = std::vector<FileInfo>{{file, "6"}};
    // Listed as complete before the first refresh, which then sends the file to the worker.
    aria2_.stopped = std::vector{d};
    http_.SetAnswer([&](const HttpRequest&) -> Result<HttpResponse> { return c.md5; });

    RegionState r = Settled();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.DownloadName(), c.download_name);
    EXPECT_EQ(r.download_path, file);
    EXPECT_EQ(http_.requests().back().url, std::string(kPbfUrl) + ".md5");
    // Already logged when the region's new status can be seen, hence no waiting.
    EXPECT_TRUE(log_.WaitForMessage(c.log, 0ms));
    // The decision is in the state file.
    EXPECT_NE(ReadWholeFile(Db("region.json"))
                  .find("\"status\": \"" + std::string(StatusText(c.status)) + "\""),
              std::string::npos);
  }
}

TEST_F(RegionManagerTest, ReadsAnswerWhileAVerificationRuns) {
  StartWithDownload(kPbfUrl);
  // A finished download whose file was not reported and does not exist: enough here, because the
  // held answer is a 404 and no sum has to be computed.
  aria2_.stopped = std::vector{Download("gid1", "complete")};
  // Installed before the first refresh, since that is what starts the fetch.
  std::promise<void> release = HoldMd5Answer();

  EXPECT_EQ(Refreshed().status, RegionStatus::kDownloading);
  // The worker sends the request on its own time. Waiting for it ensures that the following calls
  // really meet a running verification.
  ASSERT_TRUE(WaitUntil([&] { return http_.requests().size() == 1; }, 20s));
  // The MD5 fetch is held, yet every operation answers, and the download is
  // not judged twice.
  EXPECT_EQ(Refreshed().status, RegionStatus::kDownloading);
  ASSERT_TRUE(manager_->AddRegion("other", kPbfUrl, "", "O", "O", "", "").ok());
  ASSERT_TRUE(manager_->RemoveRegion("other", FileRemoval::kKeep).ok());
  // The reads in between saw the same finished download again and did not queue it a second time.
  EXPECT_EQ(http_.requests().size(), 1u);

  release.set_value();
  // The 404 lets the extract pass without a check, so the region ends as downloaded.
  EXPECT_EQ(Settled().status, RegionStatus::kDownloaded);
}

TEST_F(RegionManagerTest, RegionRemovedDuringItsVerificationStaysRemoved) {
  StartWithDownload(kPbfUrl);
  aria2_.stopped = std::vector{Download("gid1", "complete")};
  std::promise<void> release = HoldMd5Answer();
  // The refresh that hands the finished download to the worker.
  manager_->GetActiveRegions();
  ASSERT_TRUE(WaitUntil([&] { return http_.requests().size() == 1; }, 20s));
  ASSERT_TRUE(manager_->RemoveRegion("r", FileRemoval::kKeep).ok());
  // Before the reset: the manager's end waits for the worker, and the worker waits for this.
  release.set_value();
  manager_.reset();  // waits for the verification to end
  // The worker ends with a verdict for a region that is no longer in the list. It has to drop it,
  // neither putting the region back nor saving a list that holds it.
  EXPECT_EQ(ReadWholeFile(Db("region.json")), "[]");
}

//----------------------------------------------------------------------------
// Activation

TEST_F(RegionManagerTest, OnlyADownloadedRegionCanBeActivated) {
  // One region for each status, in the order of the ids "a" to "e" used below.
  WriteState({RegionStatus::kDownloading, RegionStatus::kWaiting, RegionStatus::kError,
              RegionStatus::kActive, RegionStatus::kDownloaded});
  // With the file present, the start has nothing to repair and sends no restart of its own, which
  // the checks on restarts need.
  dir_.Write("db/region.conf", "old");
  aria2_.active = Error::New("not connected to aria2");  // keeps the downloads as they are
  Start();
  const std::string before = ReadWholeFile(Db("region.json"));
  struct Case {
    const char* id;
    const char* error;
  };
  // Even the active region is refused. There is no loader state here; a failed import is what
  // makes an exception (see RepliesTellWhatIsServedAndWhichImportFailed).
  const Case cases[] = {
      {"a", "region a is not in downloaded state (current: downloading)"},
      {"b", "region b is not in downloaded state (current: waiting)"},
      {"c", "region c is not in downloaded state (current: error)"},
      {"d", "region d is not in downloaded state (current: active)"},
      {"zz", "region zz not found"},
  };
  for (const Case& c : cases) {
    Status s = manager_->ActivateRegion(c.id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Compared as whole files: a refusal writes neither of them and sends no restart.
  EXPECT_EQ(ReadWholeFile(Db("region.json")), before);
  EXPECT_EQ(ReadWholeFile(Db("region.conf")), "old");
  EXPECT_TRUE(supervisor_.restarted().empty());

  ASSERT_TRUE(manager_->ActivateRegion("e").ok());
  RegionList list = manager_->GetActiveRegions();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[3].status, RegionStatus::kDownloaded);  // the one active before
  EXPECT_EQ((*list)[4].status, RegionStatus::kActive);
  // The restart is sent in the background, so it is waited for before the list of restarted
  // processes is read.
  ASSERT_TRUE(supervisor_.WaitForRestarts(1));
  EXPECT_EQ(supervisor_.restarted(), std::vector<std::string>{"dispatcher"});
  // The search text spans a line break, so it also fixes the two-level indentation and that "名" is
  // stored as it is, not as an escape.
  EXPECT_NE(ReadWholeFile(Db("region.json")).find("\"id\": \"e\",\n    \"name\": \"名e\""),
            std::string::npos);
}

TEST_F(RegionManagerTest, ActivationWritesTheRegionConfiguration) {
  const std::string pbf = Downloads("germany-latest.osm.pbf");
  const char kScriptHead[] = "#!/bin/sh\necho \"[$(date '+%Y-%m-%d %H:%M:%S')] Starting PBF→BZ2";
  // How a region's path and URLs turn into the assignments of region.conf, and whether a
  // conversion script goes with them.
  struct Case {
    std::string download_path;
    std::string planet_url;
    std::string diff_url;
    std::string conf_tail;  // after the two comment lines and REGION_ID/REGION_NAME
    bool script;
  };
  // A known path becomes a file URL; without one, the name in the region's URL is looked for in
  // the downloads directory. A PBF extract needs the script and the line that names it, a torrent
  // file gets neither. In the path "#", blank and "%" become %23, %20 and %25, so "andorra#v2
  // new%" is written as "andorra%23v2%20new%25". The last row starts from that encoded URL and has
  // to come out unchanged, not encoded twice. The script is named as /db/preprocess.sh, whatever
  // the manager's own path to the directory is.
  const Case cases[] = {
      {pbf, kPbfUrl, "http://d/u/",
       "OVERPASS_PLANET_URL=\"file://" + pbf +
           "\"\nOVERPASS_DIFF_URL=\"http://d/u/\"\nOVERPASS_PLANET_PREPROCESS=\"/db/"
           "preprocess.sh\"\n",
       true},
      {"", kPbfUrl, "",
       "OVERPASS_PLANET_URL=\"file://" + pbf +
           "\"\nOVERPASS_DIFF_URL=\"\"\nOVERPASS_PLANET_PREPROCESS=\"/db/preprocess.sh\"\n",
       true},
      {"/aria2/planet.torrent", kTorrentUrl, "http://d/",
       "OVERPASS_PLANET_URL=\"file:///aria2/planet.torrent\"\nOVERPASS_DIFF_URL=\"http://d/\"\n",
       false},
      // The path is percent-encoded; a region rebuilt from such a URL
      // names the same file again.
      {"/dl/andorra#v2 new%.osm.pbf", "http://x/andorra.osm.pbf", "",
       "OVERPASS_PLANET_URL=\"file:///dl/andorra%23v2%20new%25.osm.pbf\"\nOVERPASS_DIFF_URL=\"\"\n"
       "OVERPASS_PLANET_PREPROCESS=\"/db/preprocess.sh\"\n",
       true},
      {"", "file:///dl/andorra%23v2%20new%25.osm.pbf", "",
       "OVERPASS_PLANET_URL=\"file:///dl/andorra%23v2%20new%25.osm.pbf\"\nOVERPASS_DIFF_URL=\"\"\n"
       "OVERPASS_PLANET_PREPROCESS=\"/db/preprocess.sh\"\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planet_url + " " + c.download_path);
    // Otherwise the script of the row before would still be there when the torrent row checks that
    // none was written.
    std::filesystem::remove(Db("preprocess.sh"));
    RegionState r;
    // Dollar, double quote, backtick and backslash all have a meaning inside double quotes in a
    // shell, and region.conf is read by one. Each has to arrive as plain text.
    r.region = Region{.id = "x$y",
                      .name = "名字 \"q\" `c` \\",
                      .name_en = "N",
                      .planet_url = c.planet_url,
                      .diff_url = c.diff_url};
    r.status = RegionStatus::kDownloaded;
    r.download_path = c.download_path;
    dir_.Write("db/region.json", "[" + EncodeJson(r.ToJson(RegionState::Secrets::kKept)) + "]");
    // Present so that the start does not create it: the activation below is then the one writer.
    dir_.Write("db/region.conf", "old");
    Start();
    // Drops what the start logged, because the messages are compared as a complete list at the
    // end.
    log_.Clear();
    ASSERT_TRUE(manager_->ActivateRegion("x$y").ok());

    const std::string conf = ReadWholeFile(Db("region.conf"));
    EXPECT_EQ(conf,
              "# Region configuration - auto-generated by manager\n"
              "# This file is read by the overpass-api entrypoint on startup\n"
              "REGION_ID=\"x\\$y\"\nREGION_NAME=\"名字 \\\"q\\\" \\`c\\` \\\\\"\n" +
                  c.conf_tail);
    // Reading the file back has to undo the quoting: REGION_ID is stored as x\$y and comes back as
    // x$y.
    auto vars = parseShellVars(conf);
    EXPECT_EQ(vars["REGION_ID"], "x$y");
    EXPECT_EQ(vars["REGION_NAME"], r.region.name);
    struct stat st {};
    ASSERT_EQ(stat(Db("region.conf").c_str(), &st), 0);
    // Readable by others, unlike region.json with its 0600: another service reads this file, and
    // it holds no proxy.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (c.script) {
      const std::string script = ReadWholeFile(Db("preprocess.sh"));
      // The length in bytes, so that a change anywhere in the script is noticed even though just
      // its beginning and end are compared. A deliberate change has to update it.
      EXPECT_EQ(script.size(), 344u);
      // rfind() with position 0 can match at the start alone, so this is a test for the prefix.
      EXPECT_EQ(script.rfind(kScriptHead, 0), 0u);
      // The input is deleted behind "&&", after the commands before it succeeded.
      EXPECT_TRUE(script.ends_with("&& rm /db/planet.osm.pbf\n"));
      ASSERT_EQ(stat(Db("preprocess.sh").c_str(), &st), 0);
      // Has to be executable, since region.conf names it as a command.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(Db("preprocess.sh")));
    }
    // The signal is the last message of an activation and comes from the background. Waiting for
    // it makes the comparison of the whole list below stable.
    EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region x$y"));
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{
                  "Wrote region.conf for region x$y (url=" + vars["OVERPASS_PLANET_URL"] + ")",
                  "Signaling supervisord to restart dispatcher for region x$y"}));
  }
}

// A file that cannot be written fails the activation with the cause, and
// leaves the files and the list as they were; a failed restart is only
// logged.
TEST_F(RegionManagerTest, FailedActivationWritesChangeNothing) {
  // "a" is active at first, so a half-done activation of "b" would show as a change in either
  // region.
  WriteState({RegionStatus::kActive, RegionStatus::kDownloaded});
  dir_.Write("db/region.conf", "old");
  Start();
  const std::string before = Encode(manager_->GetActiveRegions());
  struct Case {
    const char* broken;
    std::string error;
  };
  // The three files an activation of a PBF extract writes. The message names the step as well as
  // the cause.
  const Case cases[] = {
      {"preprocess.sh",
       "failed to write preprocess.sh: write " + Db("preprocess.sh") + ": disk full"},
      {"region.conf", "failed to write region.conf: write " + Db("region.conf") + ": disk full"},
      {"region.json", "failed to save region state: write " + Db("region.json") + ": disk full"},
  };
  for (const Case& c : cases) {
    fs_.Break(c.broken);
    Status activated = manager_->ActivateRegion("b");
    ASSERT_FALSE(activated.ok()) << c.broken;
    EXPECT_EQ(activated.error().message(), c.error);
    // This kind lets a caller tell a disk that could not be written from a request refused by the
    // rules (kErrRefused).
    EXPECT_TRUE(activated.error().Is(kErrNotWritten)) << c.broken;
    // Holds for all three rows, including the one where region.conf itself could be written and
    // the state could not: the old content has to be there afterwards.
    EXPECT_EQ(ReadWholeFile(Db("region.conf")), "old") << c.broken;
    EXPECT_EQ(Encode(manager_->GetActiveRegions()), before) << c.broken;
    // Mended before the next row, which would otherwise stop at this file and not at its own.
    fs_.Break(c.broken, 0);
  }
  EXPECT_TRUE(supervisor_.restarted().empty());

  // From here on supervisord fails. The activation succeeds all the same, because the restart
  // follows in the background and its failure has no caller to go to.
  supervisor_.SetResult(Error::New("XML-RPC HTTP error: connection refused"));
  ASSERT_TRUE(manager_->ActivateRegion("b").ok());
  EXPECT_NE(ReadWholeFile(Db("region.conf")), "old");
  EXPECT_TRUE(log_.WaitForMessage(
      "Dispatcher restart signal (may be normal if entrypoint is still initializing): XML-RPC "
      "HTTP error: connection refused"));
  // The region stays active after the failed restart; region.conf already asks for it, and a later
  // start of the dispatcher will read that.
  EXPECT_EQ(manager_->GetActiveRegions()->back().status, RegionStatus::kActive);
}

//----------------------------------------------------------------------------
// What the Overpass side took up (its loader's state file)

class TakeUpTest : public RegionManagerTest {
 protected:
  // The loader's state: working on "asked", serving "served" ("" for none).
  void WriteLoaderState(LoaderPhase phase, const std::string& asked, const std::string& served,
                        const std::string& error = "") {
    // Turns an empty ID into "none", which the state file expresses by leaving the extract out.
    // The URL is the same for all ids, because WriteState() gives all its regions that one file.
    auto identity = [&](const std::string& id) -> std::optional<ExtractIdentity> {
      if (id.empty()) return std::nullopt;
      return ExtractIdentity{.region = id, .url = "file://" + Downloads("germany-latest.osm.pbf")};
    };
    // "since" is taken from the system's clock and not from clock_, so a state written here is a
    // fresh one in real time.
    LoaderState state{.phase = phase,
                      .since = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count(),
                      .asked = identity(asked),
                      .served = identity(served),
                      .error = error};
    // Written directly, as another process would. The manager picks it up when it is asked next,
    // so a test can change it between two calls.
    dir_.Write("db/loader-state.json", FormatLoaderState(state));
  }
};

TEST_F(TakeUpTest, RepliesTellWhatIsServedAndWhichImportFailed) {
  WriteState({RegionStatus::kDownloaded, RegionStatus::kActive});
  // The import of the active "b" failed while the older database of "a" is still in use: both
  // facts have to show, each on its own region.
  WriteLoaderState(LoaderPhase::kFailed, "b", "a", "the importer stopped with status 1");
  Start();
  RegionList list = manager_->GetActiveRegions();
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_TRUE((*list)[0].serving);
  EXPECT_EQ((*list)[1].import_error, "the importer stopped with status 1");
  // Both fields are worked out for the reply and come last in it; the ends of the two texts are
  // compared for that reason.
  const std::string reply = EncodeJson((*list)[1].ToJson(RegionState::Secrets::kHidden));
  EXPECT_TRUE(reply.ends_with(R"(.osm.pbf","import_error":"the importer stopped with status 1"})"))
      << reply;
  EXPECT_TRUE(EncodeJson((*list)[0].ToJson(RegionState::Secrets::kHidden))
                  .ends_with(R"(.osm.pbf","serving":true})"));
  // Never stored.
  EXPECT_EQ(ReadWholeFile(Db("region.json")).find("import_error"), std::string::npos);

  // The failed region may be activated again, to retry; that hides the old
  // failure until the loader tells anew.
  ASSERT_TRUE(manager_->ActivateRegion("b").ok());
  // The state file still tells of the failure, since nothing rewrote it. The activation has to
  // remember that this report is older than itself.
  EXPECT_EQ(manager_->GetActiveRegions()->back().import_error, "");
  // With the import under way there is no failure any more, so the exception for the active region
  // ends and the usual refusal is back.
  WriteLoaderState(LoaderPhase::kImporting, "b", "a");
  Status again = manager_->ActivateRegion("b");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "region b is not in downloaded state (current: active)");
}

TEST_F(TakeUpTest, ALostRestartIsSentAgainOnceWithBackOff) {
  WriteState({RegionStatus::kDownloaded, RegionStatus::kActive});
  // Keeps the start from writing region.conf and sending a restart of its own, which would add to
  // the count.
  dir_.Write("db/region.conf", "written");
  WriteLoaderState(LoaderPhase::kServing, "a", "a");  // the restart for b never came
  Start();
  (void)manager_->GetActiveRegions();
  // The refresh compares the region the loader was asked for with the active one, and a difference
  // makes it send the restart again.
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region b"));
  ASSERT_TRUE(supervisor_.WaitForRestarts(1));
  (void)manager_->GetActiveRegions();  // within the back-off: nothing more
  // The reason is logged ahead of the signal, so it is the first message of all.
  EXPECT_EQ(log_.messages().front(),
            "The Overpass side works on region a, not on the active region b; restarting the "
            "dispatcher again");

  // Taken up: nothing to heal.
  WriteLoaderState(LoaderPhase::kImporting, "b", "a");
  (void)manager_->GetActiveRegions();
  // Import done and served: asked and active agree, and there is still no cause for another
  // restart.
  WriteLoaderState(LoaderPhase::kServing, "b", "b");
  (void)manager_->GetActiveRegions();
  // Restarts run in the background, one at a time; the manager's end
  // waits for any still asked for.
  manager_.reset();
  // One restart over four reads: one was sent, one fell into the back-off and two found the region
  // taken up.
  EXPECT_EQ(supervisor_.restarted().size(), 1u);
}

TEST_F(TakeUpTest, ALostRestartIsNotSentAgainWhileOneIsUnderWay) {
  WriteState({RegionStatus::kDownloaded, RegionStatus::kActive});
  dir_.Write("db/region.conf", "written");
  WriteLoaderState(LoaderPhase::kServing, "a", "a");
  supervisor_.Hold(true);  // supervisord does not answer ...
  // The result is set while the restart is held and is what it will return when it is let go.
  supervisor_.SetResult(
      Error::New("supervisord getProcessInfo(dispatcher): XML-RPC HTTP error: "
                 "timed out"));  // ... in time
  Start();
  (void)manager_->GetActiveRegions();
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region b"));
  // Far beyond the back-off, so the restart still under way is the one thing that can keep a
  // second from being queued.
  clock_.Advance(5min);
  (void)manager_->GetActiveRegions();
  supervisor_.Hold(false);
  ASSERT_TRUE(supervisor_.WaitForRestarts(1));
  // The failure is logged when the attempt is over. Waiting for it here means that the next read
  // finds no restart under way.
  EXPECT_TRUE(
      log_.WaitForMessage("Dispatcher restart signal (may be normal if entrypoint is still "
                          "initializing): supervisord getProcessInfo(dispatcher): XML-RPC "
                          "HTTP error: timed out"));
  EXPECT_EQ(supervisor_.restarted().size(), 1u);

  // Over, and still not taken up: sent again.
  (void)manager_->GetActiveRegions();
  // No time has to pass for this one: the five minutes from before already cover the back-off.
  EXPECT_TRUE(supervisor_.WaitForRestarts(2));
}

TEST_F(TakeUpTest, ADispatcherThatDoesNotRunIsStartedWithBackOff) {
  WriteState({RegionStatus::kDownloaded, RegionStatus::kActive});
  dir_.Write("db/region.conf", "written");
  // The loader's state agrees with the active region, so nothing here is sent as a lost restart;
  // the process alone is the matter.
  WriteLoaderState(LoaderPhase::kServing, "b", "b");
  Start();
  log_.Clear();
  supervisor_.SetState(ProcessState::kStopped);
  // A stopped process may just be in the middle of a restart, so the first sighting starts a wait
  // and nothing else.
  manager_->CheckDispatcher();  // seen down: not yet
  clock_.Advance(14s);
  manager_->CheckDispatcher();
  EXPECT_TRUE(supervisor_.started().empty());
  // 14 s + 1 s make the 15 s for which the dispatcher has to be down before it is started.
  clock_.Advance(1s);
  manager_->CheckDispatcher();
  EXPECT_EQ(supervisor_.started(), (std::vector<std::string>{"dispatcher"}));
  // One message before the attempt and one after it. The start runs within the call, so both are
  // there without waiting.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "The dispatcher is STOPPED although region b is active; starting it",
                "The dispatcher was started for region b"}));

  // It fails to come up: again after 15 s, then 30 s.
  supervisor_.SetResult(Error::New(
      "supervisord startProcess(dispatcher): XML-RPC fault 50: SPAWN_ERROR: dispatcher"));
  supervisor_.SetState(ProcessState::kFatal);
  // Counted from the last attempt: nothing at 14 s, the second start at 15 s.
  clock_.Advance(14s);
  manager_->CheckDispatcher();
  EXPECT_EQ(supervisor_.started().size(), 1u);
  clock_.Advance(1s);
  manager_->CheckDispatcher();
  // The fake records a start even if it fails, so this counts attempts.
  EXPECT_EQ(supervisor_.started().size(), 2u);
  EXPECT_EQ(log_.messages().back(),
            "Dispatcher start failed: supervisord startProcess(dispatcher): XML-RPC fault 50: "
            "SPAWN_ERROR: dispatcher");
  // The wait has doubled to 30 s, and 29 s is not enough. Without the doubling the third start
  // would have come at 15 s.
  clock_.Advance(29s);
  manager_->CheckDispatcher();
  EXPECT_EQ(supervisor_.started().size(), 2u);

  // supervisord out of reach: told once.
  const Error refused =
      Error::New("supervisord getProcessInfo(dispatcher): XML-RPC HTTP error: refused");
  // Now the question for the state fails and not the start. An unknown state is no reason to start
  // anything.
  supervisor_.SetState(ProcessState::kFatal, refused);
  log_.Clear();
  // Three minutes in steps of one, well past any wait used above: the message comes once although
  // the question fails each time.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1min);
    manager_->CheckDispatcher();
  }
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"Cannot learn the dispatcher's state from supervisord: " +
                                      refused.message()}));
  EXPECT_EQ(supervisor_.started().size(), 2u);

  // Running: nothing; and without an active region nothing is asked.
  supervisor_.SetState(ProcessState::kRunning);
  // Reached again and running, so there is nothing to start.
  manager_->CheckDispatcher();
  EXPECT_EQ(supervisor_.started().size(), 2u);
  // A list without an active region, read by a new manager: a stopped dispatcher is as it should
  // be then, however much time passes.
  WriteState({RegionStatus::kDownloaded, RegionStatus::kDownloaded});
  Start();
  supervisor_.SetState(ProcessState::kStopped);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1min);
    manager_->CheckDispatcher();
  }
  EXPECT_EQ(supervisor_.started().size(), 2u);
}

TEST_F(TakeUpTest, AnActivationIsGivenTimeBeforeItsRestartCountsAsLost) {
  WriteState({RegionStatus::kDownloaded, RegionStatus::kDownloaded});
  dir_.Write("db/region.conf", "written");
  // After the activation of "b" this state is out of date, just as a lost restart would look. The
  // time since the activation is what tells the two apart.
  WriteLoaderState(LoaderPhase::kServing, "a", "a");
  Start();
  ASSERT_TRUE(manager_->ActivateRegion("b").ok());
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region b"));
  // The one restart that belongs to the activation itself.
  ASSERT_TRUE(supervisor_.WaitForRestarts(1));
  (void)manager_->GetActiveRegions();
  manager_.reset();  // waits for any restart still asked for
  // The clock was not advanced, so the read fell into the time allowed, and the difference between
  // asked and active did not cause a second restart.
  EXPECT_EQ(supervisor_.restarted().size(), 1u);
}

TEST_F(TakeUpTest, TheServedExtractIsNotDownloadedOver) {
  WriteState({RegionStatus::kActive});
  WriteLoaderState(LoaderPhase::kServing, "a", "a");
  Start();
  // Another ID but the same URL, so the download would be written to the file the server reads
  // from.
  Result<RegionState> added = manager_->AddRegion("again", kPbfUrl, "", "x", "x", "", "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(),
            "file " + Downloads("germany-latest.osm.pbf") +
                " is the extract the Overpass server is using; it cannot be downloaded again "
                "until another region is served");
  // A file name no one uses, which shows that the refusal hangs on the file and not on the server
  // being busy.
  EXPECT_TRUE(manager_
                  ->AddRegion("other", "http://127.0.0.1:9/europe/france-latest.osm.pbf", "", "x",
                              "x", "", "")
                  .ok());
}

//----------------------------------------------------------------------------
// The disk

class DiskTest : public TakeUpTest {
 protected:
  // A state of regions by ID, status and extract (a file name in the
  // downloads directory, or a whole path).
  void WriteRegions(const std::vector<std::tuple<std::string, RegionStatus, std::string>>& rows) {
    // Replaces the state file, so it is called before Start(). The URL follows from the ID and not
    // from the file, which lets two regions share a file while having different sources.
    Json list = Json::array();
    for (const auto& [id, status, file] : rows) {
      RegionState r;
      r.region =
          Region{.id = id, .name = id, .planet_url = "http://127.0.0.1:9/" + id + ".osm.pbf"};
      r.status = status;
      r.download_gid = "gid-" + id;
      // A leading slash marks a whole path, for extracts outside the downloads directory.
      r.download_path = file.starts_with("/") ? file : Downloads(file);
      list.push_back(r.ToJson(RegionState::Secrets::kKept));
    }
    dir_.Write("db/region.json", EncodeJsonIndented(list));
  }
  // An extract of "size" bytes and its control file in the downloads directory.
  void WriteExtract(const std::string& name, size_t size = 10) {
    // All bytes are 'x', so ten of them are "xxxxxxxxxx", the text later checks compare to see
    // that a file was not touched.
    dir_.Write("downloads/" + name, std::string(size, 'x'));
    // aria2 keeps such a file beside a download that is not finished. Here it shows whether a
    // deletion takes both.
    dir_.Write("downloads/" + name + ".aria2", "control");
  }
  // exists() follows links, so for a link it tells whether the target is there too.
  bool OnDisk(const std::string& name) const { return std::filesystem::exists(Downloads(name)); }
};

// 1000 bytes of extract make a database of about 6000, surely more than
// 3600 and surely no more than 8400.
TEST_F(DiskTest, ActivationWeighsTheDatabaseAgainstTheFreeSpace) {
  // The free space, the answer to an activation and the warning shown before it.
  struct Case {
    std::optional<int64_t> free;
    std::string refusal;   // "" when activated
    std::string db_space;  // in the reply before, "" when none
  };
  const std::string db = dir_.Join("db");
  // 1000 bytes of extract are estimated at 6000, shown as 5.86 KB (6000/1024). Below 3600 the
  // activation is refused; from 3600 up to 8399 it goes ahead and the reply warns with "maybe";
  // from 8400 there is no warning. 3599 and 3600 are one byte apart and show as 3.51 and 3.52 KB.
  const Case cases[] = {
      {3599, "not enough disk space in " + db + ": about 5.86 KB needed, 3.51 KB free",
       R"({"fits":"no","needed":"5.86 KB","free":"3.51 KB"})"},
      {3600, "", R"({"fits":"maybe","needed":"5.86 KB","free":"3.52 KB"})"},
      {8399, "", R"({"fits":"maybe","needed":"5.86 KB","free":"8.20 KB"})"},
      {8400, "", ""},
      {std::nullopt, "", ""},  // unknown: never blocks
  };
  WriteExtract("a.osm.pbf", 1000);
  for (const Case& c : cases) {
    // -1 stands for the unknown free space in the trace.
    SCOPED_TRACE(c.free.value_or(-1));
    // Ends the old manager before its state file is replaced.
    manager_.reset();
    WriteRegions({{"a", RegionStatus::kDownloaded, "a.osm.pbf"}});
    fs_.SetFree(db, c.free);
    Start();
    const Json before = manager_->GetActiveRegions()->front().ToJson(RegionState::Secrets::kHidden);
    EXPECT_EQ(before.contains("db_space") ? EncodeJson(before["db_space"]) : "", c.db_space);
    // Taken after the start, because a start that finds region.conf missing may write it too. The
    // difference then belongs to the activation.
    const int written = fs_.writes("region.conf");
    Status activated = manager_->ActivateRegion("a");
    EXPECT_EQ(activated.ok() ? "" : activated.error().message(), c.refusal);
    EXPECT_EQ(fs_.writes("region.conf") - written, c.refusal.empty() ? 1 : 0);
    // A lack of space is a refusal by the rules and not a failed write, so it has the other kind
    // of error.
    EXPECT_TRUE(activated.ok() || activated.error().Is(kErrRefused));
  }
  // Only a region that may be activated is weighed; never stored.
  EXPECT_FALSE(manager_->GetActiveRegions()->front().db_space.has_value());
  EXPECT_EQ(ReadWholeFile(Db("region.json")).find("db_space"), std::string::npos);
}

// Free 5000 bytes, 100 kept: the region's download fits to the byte, and a
// plain download after it no longer does.
TEST_F(DiskTest, TheDownloadThatNoLongerFitsIsStoppedWithItsFiles) {
  // Has to be set before the manager is built, which is in the next line.
  disk_.downloads_min_free = 100;
  StartWithDownload("http://127.0.0.1:9/big.osm.pbf");
  WriteExtract("big.osm.pbf");
  WriteExtract("other.bin");
  // A running download with one file. Its length is given as text, in the form aria2 uses.
  auto running = [&](const std::string& gid, const std::string& file, const char* completed,
                     const char* total) {
    DownloadInfo d = Download(gid, "active", completed, total);
    d.files = std::vector<FileInfo>{{.path = Downloads(file), .length = total}};
    return d;
  };
  // The region's download needs 4900 more bytes, and with the 100 to keep free that is exactly
  // 5000. The plain one adds 200 and makes it 5200, or 5.08 KB, against 5000 free, or 4.88 KB. The
  // later one gives way, not both.
  aria2_.active = std::vector<DownloadInfo>{running("gid1", "big.osm.pbf", "100", "5000"),
                                            running("plain", "other.bin", "0", "200")};
  fs_.SetFree(dir_.Join("downloads"), std::nullopt);
  // Without a known free space there is nothing to compare with, and stopping downloads on a guess
  // would lose work.
  manager_->GuardDownloadSpace();  // the free space unknown: nothing stops
  EXPECT_TRUE(aria2_.acted.empty());

  fs_.SetFree(dir_.Join("downloads"), 5000);
  manager_->GuardDownloadSpace();
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove plain"}));
  // Stopping alone would free nothing: the partial file and its control file have to go to win the
  // room back.
  EXPECT_FALSE(OnDisk("other.bin"));
  EXPECT_FALSE(OnDisk("other.bin.aria2"));
  EXPECT_TRUE(OnDisk("big.osm.pbf"));
  EXPECT_EQ(Refreshed().status, RegionStatus::kDownloading);
  EXPECT_TRUE(log_.WaitForMessage("Download GID plain stopped: not enough disk space in " +
                                      dir_.Join("downloads") +
                                      ": about 5.08 KB needed, 4.88 KB free",
                                  0ms));
}

TEST_F(DiskTest, ADownloadThatCannotFitFailsItsRegionAndLosesItsFiles) {
  disk_.downloads_min_free = 100;
  StartWithDownload("http://127.0.0.1:9/big.osm.pbf");
  WriteExtract("big.osm.pbf");
  DownloadInfo d = Download("gid1", "active", "100", "5000");
  d.files = std::vector<FileInfo>{{.path = Downloads("big.osm.pbf"), .length = "5000"}};
  aria2_.active = std::vector<DownloadInfo>{d};
  // One byte short of the 4900 + 100 needed. Both numbers show as 4.88 KB in the reason, so they
  // look equal although the comparison in bytes failed.
  fs_.SetFree(dir_.Join("downloads"), 4999);
  manager_->GuardDownloadSpace();
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1"}));
  EXPECT_FALSE(OnDisk("big.osm.pbf"));
  EXPECT_FALSE(OnDisk("big.osm.pbf.aria2"));
  const std::string reason =
      "not enough disk space in " + dir_.Join("downloads") + ": about 4.88 KB needed, 4.88 KB free";
  // aria2 now lists it removed: the region stays failed for the reason.
  aria2_.active = std::vector<DownloadInfo>{};
  // By itself this report would give "download lost", as in RefreshFollowsWhatAria2Reports. The
  // reason the guard recorded has to win over it.
  aria2_.stopped = std::vector<DownloadInfo>{Download("gid1", "removed")};
  RegionState r = Refreshed();
  EXPECT_EQ(r.status, RegionStatus::kError);
  EXPECT_EQ(r.DownloadName(), reason);
  // Saved as well, so the reason is still shown after a restart.
  EXPECT_NE(ReadWholeFile(Db("region.json")).find(reason), std::string::npos);
}

// aria2 failed the region's download and a plain one on a full disk: each
// loses its files and aria2's record, the region shows the guard's reason
// (counting the freed room) instead of aria2's, and a refresh and the guard
// settle it alike.
TEST_F(DiskTest, AFullDiskFailureShowsTheGuardsReasonAndLosesItsFiles) {
  disk_.downloads_min_free = 100;
  StartWithDownload("http://127.0.0.1:9/big.osm.pbf");
  // As large as what aria2 reports as completed.
  WriteExtract("big.osm.pbf", 3000);
  WriteExtract("other.bin");
  // The form of a download that aria2 itself gave up, with its own code and message; the region
  // must not end up showing that message.
  auto failed = [&](const std::string& gid, const std::string& file) {
    DownloadInfo d = Download(gid, "error", "3000", "5000");
    d.files = std::vector<FileInfo>{{.path = Downloads(file), .length = "5000"}};
    d.error_code = "9";
    d.error_message = "Write disk cache flush failure index=8";
    return d;
  };
  aria2_.stopped = std::vector<DownloadInfo>{failed("gid1", "big.osm.pbf")};
  // The reason counts the whole download anew: 5000 + 100 make 5100 bytes, or 4.98 KB, against
  // 4000, or 3.91 KB. Counting just the missing 2000 would give 2100 and seem to fit, but the 3000
  // bytes already there are deleted.
  fs_.SetFree(dir_.Join("downloads"), 4000);
  const std::string reason =
      "not enough disk space in " + dir_.Join("downloads") + ": about 4.98 KB needed, 3.91 KB free";
  // No guard has run yet: the refresh alone recognizes the failure, deletes the files and removes
  // aria2's record.
  RegionState r = Refreshed();
  EXPECT_EQ(r.status, RegionStatus::kError);
  EXPECT_EQ(r.DownloadName(), reason);
  EXPECT_NE(ReadWholeFile(Db("region.json")).find(reason), std::string::npos);
  EXPECT_FALSE(OnDisk("big.osm.pbf"));
  EXPECT_FALSE(OnDisk("big.osm.pbf.aria2"));
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1"}));
  EXPECT_TRUE(log_.WaitForMessage("Download GID gid1 stopped: " + reason, 0ms));

  // A download without a region is not looked after by a refresh, so here the guard does the work.
  // Its sizes are the same, and so the reason is too.
  aria2_.stopped = std::vector<DownloadInfo>{failed("plain", "other.bin")};
  manager_->GuardDownloadSpace();
  EXPECT_FALSE(OnDisk("other.bin"));
  EXPECT_FALSE(OnDisk("other.bin.aria2"));
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1", "remove plain"}));
  EXPECT_TRUE(log_.WaitForMessage("Download GID plain stopped: " + reason, 0ms));
  // The region keeps its reason after the guard's run and after its own record has left aria2's
  // list.
  EXPECT_EQ(Refreshed().DownloadName(), reason);
}

// A server that announces more than any disk holds: refused even when the
// free space cannot be learnt.
TEST_F(DiskTest, AnImpossibleLengthIsRefusedWithItsReason) {
  StartWithDownload("http://127.0.0.1:9/big.osm.pbf");
  WriteExtract("big.osm.pbf", 0);
  // Just 807 below the largest signed 64-bit number: adding the sizes of other downloads or the
  // space to keep free could overflow, so the length has to be judged before it goes into a sum.
  DownloadInfo d = Download("gid1", "active", "0", "9223372036854775000");
  d.files = std::vector<FileInfo>{{.path = Downloads("big.osm.pbf"), .length = d.total_length}};
  aria2_.active = std::vector<DownloadInfo>{d};
  // In TheDownloadThatNoLongerFitsIsStoppedWithItsFiles an unknown free space stops nothing. This
  // length is refused without being compared with it.
  fs_.SetFree(dir_.Join("downloads"), std::nullopt);
  manager_->GuardDownloadSpace();
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1"}));
  EXPECT_FALSE(OnDisk("big.osm.pbf.aria2"));
  aria2_.active = std::vector<DownloadInfo>{};
  aria2_.stopped = std::vector<DownloadInfo>{Download("gid1", "removed")};
  RegionState r = Refreshed();
  EXPECT_EQ(r.status, RegionStatus::kError);
  // The length is given in bytes as announced, with no amounts needed or free, since the disk
  // played no part.
  EXPECT_EQ(r.DownloadName(),
            "the server announces 9223372036854775000 bytes, more than any disk holds");
}

// The guard may stop the extract a torrent led to before any refresh has
// followed the region there: the refresh that does gives it the reason.
TEST_F(DiskTest, AStoppedDownloadFollowedLaterFailsItsRegion) {
  disk_.downloads_min_free = 100;
  StartWithDownload(kTorrentUrl);
  // The region still holds gid1, the torrent, so at this moment gid9 belongs to no region the
  // manager knows.
  DownloadInfo extract = Download("gid9", "active", "0", "5000");
  aria2_.active = std::vector<DownloadInfo>{extract};
  fs_.SetFree(dir_.Join("downloads"), 1000);
  // 5000 + 100 bytes against 1000. The reason has to be kept by GID, as there is no region to give
  // it to.
  manager_->GuardDownloadSpace();
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid9"}));

  DownloadInfo torrent = Download("gid1", "complete");
  // The link from the torrent to the stopped extract, which this refresh is the first to see.
  torrent.followed_by = {"gid9"};
  aria2_.active = std::vector<DownloadInfo>{};
  aria2_.stopped = std::vector<DownloadInfo>{torrent, Download("gid9", "removed")};
  // One read both follows gid1 to gid9 and finds gid9 removed, and it gives the region the reason
  // kept for that GID.
  RegionState r = Refreshed();
  EXPECT_EQ(r.status, RegionStatus::kError);
  EXPECT_EQ(r.download_gid, "gid9");
  EXPECT_EQ(r.DownloadName(), "not enough disk space in " + dir_.Join("downloads") +
                                  ": about 4.98 KB needed, 1000 B free");
}

TEST_F(DiskTest, RemovalDeletesTheFileOnlyWhenAskedAndAllowed) {
  std::filesystem::create_directories(dir_.Join("elsewhere"));
  dir_.Write("elsewhere/outside.pbf", "x");
  // The link lies in the downloads directory and its target does not. Judged by its name alone it
  // would look like a file that may be deleted.
  std::filesystem::create_symlink(dir_.Join("elsewhere/outside.pbf"), Downloads("link.pbf"));
  for (const char* file : {"own.pbf", "kept.pbf", "shared.pbf", "active.pbf", "served.pbf"}) {
    WriteExtract(file);
  }
  // Each region stands for one rule: free to delete, kept on request, shared by two, active,
  // served, outside the directory, already gone.
  WriteRegions({{"own", RegionStatus::kDownloaded, "own.pbf"},
                {"kept", RegionStatus::kDownloaded, "kept.pbf"},
                {"b", RegionStatus::kDownloaded, "shared.pbf"},
                {"c", RegionStatus::kError, "shared.pbf"},
                {"act", RegionStatus::kActive, "active.pbf"},
                {"srv", RegionStatus::kDownloaded, "served.pbf"},
                {"out", RegionStatus::kDownloaded, "link.pbf"},
                {"gone", RegionStatus::kDownloaded, "never-written.pbf"}});
  // The loader failed on "act" and still serves "srv", so the served extract belongs to a region
  // whose own status is just "downloaded". The loader's state is what protects it.
  LoaderState loader{
      .phase = LoaderPhase::kFailed,
      .asked = ExtractIdentity{.region = "act", .url = "file://" + Downloads("active.pbf")},
      .served = ExtractIdentity{.region = "srv", .url = "file://" + Downloads("served.pbf")}};
  dir_.Write("db/loader-state.json", FormatLoaderState(loader));
  Start();
  struct Case {
    const char* region;
    FileRemoval files;
    std::string refusal;            // "" when removed
    std::vector<std::string> gone;  // files deleted
  };
  const std::string dl = dir_.Join("downloads");
  // The order counts. "b" and "c" first refuse each other because they share a file; then "b" is
  // removed without its file, and after that "c" is the last user and may take the file along. A
  // file that is already missing does not stop a removal.
  const Case cases[] = {
      {"b",
       FileRemoval::kDelete,
       "file " + Downloads("shared.pbf") + " is also the extract of region c",
       {}},
      {"act",
       FileRemoval::kDelete,
       "file " + Downloads("active.pbf") +
           " is the extract of the active region act; it cannot be deleted until another region "
           "is activated",
       {}},
      {"srv",
       FileRemoval::kDelete,
       "file " + Downloads("served.pbf") +
           " is the extract the Overpass server is using; it cannot be deleted until another "
           "region is served",
       {}},
      {"out",
       FileRemoval::kDelete,
       "file " + Downloads("link.pbf") + " is not in the downloads directory " + dl,
       {}},
      {"kept", FileRemoval::kKeep, "", {}},
      {"own", FileRemoval::kDelete, "", {"own.pbf", "own.pbf.aria2"}},
      {"gone", FileRemoval::kDelete, "", {}},  // nothing there to delete
      {"c",
       FileRemoval::kDelete,
       "file " + Downloads("shared.pbf") + " is also the extract of region b",
       {}},
      {"b", FileRemoval::kKeep, "", {}},
      {"c", FileRemoval::kDelete, "", {"shared.pbf", "shared.pbf.aria2"}},  // no other user now
  };
  // All rows work on one manager, so what earlier rows removed is gone for later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Status removed = manager_->RemoveRegion(c.region, c.files);
    EXPECT_EQ(removed.ok() ? "" : removed.error().message(), c.refusal);
    EXPECT_TRUE(removed.ok() || removed.error().Is(kErrRefused));
    const RegionList list = manager_->GetActiveRegions();
    const bool listed = std::any_of(list->begin(), list->end(),
                                    [&](const RegionState& r) { return r.region.id == c.region; });
    // A refused deletion keeps the region as well: forgetting it would leave a file that no region
    // accounts for.
    EXPECT_EQ(listed, !c.refusal.empty());
    for (const std::string& file : c.gone) EXPECT_FALSE(OnDisk(file)) << file;
  }
  for (const char* file : {"kept.pbf", "active.pbf", "served.pbf", "link.pbf"}) {
    EXPECT_TRUE(OnDisk(file)) << file;
  }
  // Neither the link nor the file behind it was touched.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("elsewhere/outside.pbf")));
  // All these downloads were over, so aria2 had nothing to stop.
  EXPECT_TRUE(aria2_.acted.empty());
}

TEST_F(DiskTest, TheServedRegionIsDownloadedAnewAndActivatedOnceVerified) {
  WriteExtract("a.osm.pbf");
  WriteExtract("b.osm.pbf");
  WriteExtract("a.osm.pbf.new");  // left by an earlier attempt
  WriteRegions(
      {{"a", RegionStatus::kActive, "a.osm.pbf"}, {"b", RegionStatus::kDownloaded, "b.osm.pbf"}});
  // Keeps the start from repairing region.conf, and its later content then shows the new
  // activation.
  dir_.Write("db/region.conf", "old");
  WriteLoaderState(LoaderPhase::kServing, "a", "a");
  Start();

  // Set in advance under the ID the fake hands out first, so reads after the call find the new
  // download running.
  aria2_.active = std::vector{Download("gid1", "active")};
  ASSERT_TRUE(manager_->ReimportRegion("a").ok());
  // The new file has a name of its own; the old one stays until it is
  // verified. A leftover of that name would pass for the finished download.
  EXPECT_TRUE(OnDisk("a.osm.pbf"));
  EXPECT_FALSE(OnDisk("a.osm.pbf.new"));
  EXPECT_FALSE(OnDisk("a.osm.pbf.new.aria2"));
  EXPECT_TRUE(OnDisk("b.osm.pbf"));
  ASSERT_EQ(aria2_.added.size(), 1u);
  // The source is the region's own URL; what changes is the name the file is stored under.
  EXPECT_EQ(aria2_.added[0].first, "http://127.0.0.1:9/a.osm.pbf");
  EXPECT_EQ(aria2_.outs, std::vector<std::string>{"a.osm.pbf.new"});
  RegionState a = manager_->GetActiveRegions()->front();
  EXPECT_EQ(a.status, RegionStatus::kDownloading);
  EXPECT_EQ(a.download_gid, "gid1");
  // The region has no finished extract for now; the old one moves to replaced_path until the new
  // one takes over.
  EXPECT_EQ(a.download_path, "");
  EXPECT_EQ(a.replaced_path, Downloads("a.osm.pbf"));
  EXPECT_TRUE(a.reimport);
  // Meanwhile the old file is still the region's: no other region's
  // removal takes it.
  EXPECT_NE(ReadWholeFile(Db("region.json")).find("\"replaced_path\": \"" + Downloads("a.osm.pbf")),
            std::string::npos);
  EXPECT_NE(ReadWholeFile(Db("region.json")).find("\"reimport\": true"), std::string::npos);
  EXPECT_TRUE(log_.WaitForMessage("Re-importing region a, download GID: gid1", 0ms));
  // The region is "downloading" now, and a second request would start another download to the same
  // ".new" file.
  Status again = manager_->ReimportRegion("a");
  EXPECT_EQ(again.ok() ? "" : again.error().message(), "region a is already being downloaded");

  // Verified: moved into the old one's place, activated again, and the
  // Overpass side told.
  const std::string fresh = dir_.Write("downloads/a.osm.pbf.new", "hello\n");
  const std::string file = Downloads("a.osm.pbf");
  DownloadInfo done = Download("gid1", "complete");
  done.files = std::vector<FileInfo>{{fresh, "6"}};
  aria2_.active = std::vector<DownloadInfo>{};
  aria2_.stopped = std::vector{done};
  http_.SetAnswer([](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, std::string(kHello) + "  a.osm.pbf\n", std::nullopt};
  });
  // Waits for "active" directly: after the check the region is moved on and activated without
  // another call from outside.
  EXPECT_TRUE(WaitUntil(
      [&] { return manager_->GetActiveRegions()->front().status == RegionStatus::kActive; }, 20s));
  a = manager_->GetActiveRegions()->front();
  EXPECT_FALSE(a.reimport);
  EXPECT_EQ(a.download_path, file);
  EXPECT_EQ(a.replaced_path, "");
  // The new content under the old name, so region.conf and the loader keep naming the same path.
  EXPECT_EQ(ReadWholeFile(file), "hello\n");
  EXPECT_FALSE(OnDisk("a.osm.pbf.new"));
  // The old extract's control file goes too; beside the new file it would make a finished extract
  // look partial.
  EXPECT_FALSE(OnDisk("a.osm.pbf.aria2"));
  EXPECT_TRUE(log_.WaitForMessage("Moved " + fresh + " to " + file, 0ms));
  EXPECT_NE(ReadWholeFile(Db("region.conf")).find("file://" + file), std::string::npos);
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region a"));
  // Fields that are back to their empty values are left out of the file altogether.
  EXPECT_EQ(ReadWholeFile(Db("region.json")).find("reimport"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(Db("region.json")).find("replaced_path"), std::string::npos);
}

// The region's only extract stays until a new one is verified: a download
// that fails, or whose file is damaged, leaves the old one the region's.
TEST_F(DiskTest, AReimportThatFailsKeepsTheOldExtract) {
  struct Case {
    const char* what;
    // Gets the path of the new file, which the "damaged" row reports as the finished download.
    std::function<void(FakeDownloader&, const std::string& fresh)> aria2;
    std::string failure;
  };
  const Case cases[] = {
      {"download failed",
       [](FakeDownloader& a, const std::string&) {
         DownloadInfo d = Download("gid1", "error");
         d.error_message = "Resource not found";
         a.stopped = std::vector{d};
       },
       "Resource not found"},
      {"damaged",
       [](FakeDownloader& a, const std::string& fresh) {
         DownloadInfo d = Download("gid1", "complete");
         d.files = std::vector<FileInfo>{{fresh, "6"}};
         a.stopped = std::vector{d};
       },
       "MD5校验失败: expected 0123456789abcdef0123456789abcdef, got " + std::string(kHello)},
  };
  // A sum that does not match the file. Just the row that completes its download gets as far as
  // comparing it.
  http_.SetAnswer([](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, "0123456789abcdef0123456789abcdef  a.osm.pbf\n", std::nullopt};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the manager of the row before, which could otherwise save over the state prepared here.
    manager_.reset();
    aria2_.Reset();
    // Content of its own, different from the new file's, so the last check can tell which of the
    // two is in place.
    dir_.Write("downloads/a.osm.pbf", "old extract");
    WriteRegions({{"a", RegionStatus::kActive, "a.osm.pbf"}});
    WriteLoaderState(LoaderPhase::kServing, "a", "a");
    Start();
    ASSERT_TRUE(manager_->ReimportRegion("a").ok());
    // The file is created after the request, which would have deleted it as a leftover, and before
    // the report that names it.
    c.aria2(aria2_, dir_.Write("downloads/a.osm.pbf.new", "hello\n"));
    RegionState a;
    ASSERT_TRUE(WaitUntil(
        [&] { return (a = manager_->GetActiveRegions()->front()).status == RegionStatus::kError; },
        20s));
    EXPECT_EQ(a.DownloadName(), c.failure);
    // The old path is the region's again, so it can be activated or re-imported later although its
    // status is now "error".
    EXPECT_EQ(a.download_path, Downloads("a.osm.pbf"));
    EXPECT_EQ(a.replaced_path, "");
    EXPECT_FALSE(a.reimport);
    EXPECT_EQ(ReadWholeFile(Downloads("a.osm.pbf")), "old extract");
  }
}

// A region rebuilt from region.conf keeps its "file://" URL, which aria2
// cannot download: its only extract is not given up for it.
TEST_F(DiskTest, AReimportOfAFileUrlIsRefusedBeforeAnythingChanges) {
  const std::string extract = dir_.Write("downloads/custom.osm.pbf", "extract");
  // There is no region.json, so the start rebuilds the region from this file, with the file URL as
  // its source.
  dir_.Write("db/region.conf",
             "REGION_ID=\"custom\"\nOVERPASS_PLANET_URL=\"file://" + extract + "\"\n");
  // Served and not importing: the other rules of a re-import are met, and the URL is the one thing
  // left to refuse it for.
  LoaderState loader{.phase = LoaderPhase::kServing,
                     .asked = ExtractIdentity{.region = "custom", .url = "file://" + extract},
                     .served = ExtractIdentity{.region = "custom", .url = "file://" + extract}};
  dir_.Write("db/loader-state.json", FormatLoaderState(loader));
  Start();
  // Twice, because a first refusal that had marked the region as downloading would change the
  // answer to the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status refused = manager_->ReimportRegion("custom");
    EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
              "region custom cannot be downloaded again: its URL file://" + extract +
                  " is not an http, https or ftp URL");
    // ok() is asked first, as there is no error to look at otherwise.
    EXPECT_TRUE(!refused.ok() && refused.error().Is(kErrRefused));
  }
  EXPECT_EQ(ReadWholeFile(extract), "extract");
  EXPECT_TRUE(aria2_.added.empty());
  RegionState custom = manager_->GetActiveRegions()->front();
  EXPECT_EQ(custom.status, RegionStatus::kActive);
  EXPECT_FALSE(custom.reimport);
}

TEST_F(DiskTest, AReimportIsRefusedBeforeAnythingChanges) {
  WriteExtract("a.osm.pbf");
  WriteExtract("shared.pbf");
  // "s" and "t" share a file, and "b" names the file of the active "a" without being active or
  // served itself.
  WriteRegions({{"a", RegionStatus::kActive, "a.osm.pbf"},
                {"s", RegionStatus::kDownloaded, "shared.pbf"},
                {"t", RegionStatus::kDownloaded, "shared.pbf"},
                {"b", RegionStatus::kDownloaded, "a.osm.pbf"}});
  // The import of "a" reads the extract at this moment, so even the active region cannot be
  // replaced until it ends.
  WriteLoaderState(LoaderPhase::kImporting, "a", "s");
  Start();
  Status refused = manager_->ReimportRegion("a");
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "the Overpass server is importing region a; try again when the import has ended");
  // The import is over, which lifts the first refusal. "s" is served and might be re-imported, but
  // its file belongs to "t" too.
  WriteLoaderState(LoaderPhase::kFailed, "a", "s");
  refused = manager_->ReimportRegion("s");
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "file " + Downloads("shared.pbf") + " is also the extract of region t");
  EXPECT_TRUE(refused.error().Is(kErrRefused));
  refused = manager_->ReimportRegion("b");
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "region b is neither the active region nor the one the Overpass server serves");
  // aria2 out of reach: the old extract stays.
  WriteRegions({{"a", RegionStatus::kActive, "a.osm.pbf"}});
  Start();
  // Noticed before anything is given up for the new download: the old file has to be there
  // afterwards.
  aria2_.connected = false;
  refused = manager_->ReimportRegion("a");
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "failed to start download: not connected to aria2");
  EXPECT_TRUE(OnDisk("a.osm.pbf"));
  // aria2 refuses the download: the region stays as it was.
  aria2_.connected = true;
  // The connection is up and the add itself fails, which is a later step than the one before. The
  // region has to come out of it active and unchanged.
  aria2_.add_error = Error::New("aria2 is not responding (nothing received for 4s)");
  refused = manager_->ReimportRegion("a");
  EXPECT_EQ(refused.ok() ? "" : refused.error().message(),
            "failed to start download: aria2 is not responding (nothing received for 4s)");
  EXPECT_EQ(manager_->GetActiveRegions()->front().status, RegionStatus::kActive);
  EXPECT_TRUE(aria2_.added.empty());
  EXPECT_TRUE(OnDisk("shared.pbf"));
}

// No download lands on a file a region holds: a region's is given the
// name its URL names, and refused where that is another region's extract
// or the one the Overpass side serves or imports; a plain one is refused
// where its file exists.
TEST_F(DiskTest, DownloadsAreRefusedWhereTheyWouldLandOnAnExtract) {
  WriteExtract("x.osm.pbf");
  WriteExtract("act.osm.pbf");
  WriteExtract("plain.bin");
  WriteRegions({{"x", RegionStatus::kDownloaded, "x.osm.pbf"},
                {"act", RegionStatus::kActive, "act.osm.pbf"}});
  // The extract being imported need not exist yet to be refused.
  LoaderState loader{
      .phase = LoaderPhase::kImporting,
      .asked = ExtractIdentity{.region = "imp", .url = "file://" + Downloads("imp%2520x.osm.pbf")}};
  // The URL is encoded once more than it looks: %25 stands for "%", so the file meant is named
  // "imp%20x.osm.pbf" and not "imp x.osm.pbf".
  dir_.Write("db/loader-state.json", FormatLoaderState(loader));
  Start();
  // One URL tried twice, first for a region and then as a plain download, since the two follow
  // different rules.
  struct Case {
    std::string url;
    std::string region_refusal;  // "" when added
    std::string plain_refusal;
    std::string out;  // the name aria2 is given
  };
  const std::string host = "http://127.0.0.1:9/other/";
  // The name comes from the URL's last segment without query and fragment, decoded once:
  // "imp%2520x.osm.pbf?v=1" gives "imp%20x.osm.pbf", and "new%20one.osm.pbf#f" gives "new
  // one.osm.pbf". A plain download is judged by whether the file exists, a region by whose extract
  // it is. That is why "plain.bin" is free for a region and refused as a plain one, and why the
  // extract being imported, which does not exist yet, is the other way round.
  const Case cases[] = {
      {host + "x.osm.pbf", "file " + Downloads("x.osm.pbf") + " is also the extract of region x",
       "file " + Downloads("x.osm.pbf") + " already exists", ""},
      {host + "act.osm.pbf",
       "file " + Downloads("act.osm.pbf") +
           " is the extract of the active region act; it cannot be downloaded again until "
           "another region is activated",
       "file " + Downloads("act.osm.pbf") + " already exists", ""},
      {host + "imp%2520x.osm.pbf?v=1",
       "file " + Downloads("imp%20x.osm.pbf") +
           " is the extract the Overpass server is using; it cannot be downloaded again until "
           "another region is served",
       "", "imp%20x.osm.pbf"},
      {host + "plain.bin", "", "file " + Downloads("plain.bin") + " already exists", "plain.bin"},
      {host + "new%20one.osm.pbf#f", "", "", "new one.osm.pbf"},
      {host, "", "", ""},  // names no file: aria2 names it
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (bool region : {true, false}) {
      aria2_.outs.clear();
      std::string refusal;
      if (region) {
        // A new ID for every attempt, so that no add is refused as a duplicate region.
        Result<RegionState> added = manager_->AddRegion(std::string("r") + std::to_string(++id),
                                                        c.url, "", "R", "R", "", "");
        refusal = added.ok() ? "" : added.error().message();
        EXPECT_TRUE(added.ok() || added.error().Is(kErrRefused));
      } else {
        Result<std::string> added = manager_->AddDownload(c.url, "");
        refusal = added.ok() ? "" : added.error().message();
        EXPECT_TRUE(added.ok() || added.error().Is(kErrRefused));
      }
      const std::string& expected = region ? c.region_refusal : c.plain_refusal;
      EXPECT_EQ(refusal, expected) << (region ? "region" : "plain");
      // Comparing the names handed to aria2 also shows that a refused download was not passed on
      // at all.
      EXPECT_EQ(aria2_.outs,
                expected.empty() ? std::vector<std::string>{c.out} : std::vector<std::string>{});
    }
  }
  // The extract still has its ten bytes after all attempts.
  EXPECT_EQ(ReadWholeFile(Downloads("x.osm.pbf")), "xxxxxxxxxx");
}

// Where a server names the file (a URL that names none, a torrent's
// extract), aria2's first report of it is judged: a download that writes
// an extract is removed at once, its region fails for it, and nothing of
// the file is touched.
TEST_F(DiskTest, ADownloadFoundWritingAnExtractIsRemovedAtOnce) {
  WriteExtract("x.osm.pbf");
  WriteRegions({{"x", RegionStatus::kDownloaded, "x.osm.pbf"}});
  Start();
  // The URL ends in a slash and names no file, so nothing could be refused when the region was
  // added.
  ASSERT_TRUE(manager_->AddRegion("r", "http://127.0.0.1:9/r/", "", "R", "R", "", "").ok());
  // Without a file name the download has no files in the report, as long as the server has not
  // told aria2 the name.
  auto writing = [&](const std::string& gid, const std::string& file) {
    DownloadInfo d = Download(gid, "active", "1", "100");
    if (!file.empty()) d.files = std::vector<FileInfo>{{.path = Downloads(file)}};
    return d;
  };
  // Not reported yet: nothing to judge.
  aria2_.active = std::vector{writing("gid1", ""), writing("plain", "")};
  manager_->GuardDownloadFiles();
  EXPECT_TRUE(aria2_.acted.empty());

  // A file that exists but is no region's extract: the download writing it is left alone.
  WriteExtract("own.bin");
  aria2_.active = std::vector{writing("gid1", "x.osm.pbf"), writing("plain", "x.osm.pbf"),
                              writing("fine", "own.bin")};
  manager_->GuardDownloadFiles();
  manager_->GuardDownloadFiles();  // judged once
  // The fake still lists both as active in the second run, so without a record of what was stopped
  // each would be removed twice.
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1", "remove plain"}));
  const std::string reason = "file " + Downloads("x.osm.pbf") + " is also the extract of region x";
  EXPECT_TRUE(log_.WaitForMessage("Download GID plain stopped: " + reason, 0ms));
  EXPECT_EQ(ReadWholeFile(Downloads("x.osm.pbf")), "xxxxxxxxxx");
  // The control file stays as well. When space runs out the guard deletes a stopped download's
  // files, but these belong to region "x".
  EXPECT_TRUE(OnDisk("x.osm.pbf.aria2"));
  aria2_.active = std::vector<DownloadInfo>{};
  aria2_.stopped = std::vector{Download("gid1", "removed")};
  RegionState r = manager_->GetActiveRegions()->back();
  EXPECT_EQ(r.status, RegionStatus::kError);
  EXPECT_EQ(r.DownloadName(), reason);

  // A download that finished before the guard looked fails its region when
  // a refresh sees it.
  ASSERT_TRUE(manager_->AddRegion("s", "http://127.0.0.1:9/s/", "", "S", "S", "", "").ok());
  // Already complete when it is first seen, so there is nothing left to stop and just the refresh
  // can judge it.
  DownloadInfo done = Download("gid2", "complete");
  done.files = std::vector<FileInfo>{{.path = Downloads("x.osm.pbf")}};
  aria2_.stopped = std::vector{done};
  r = manager_->GetActiveRegions()->back();
  EXPECT_EQ(r.status, RegionStatus::kError);
  EXPECT_EQ(r.DownloadName(), reason);
  // The path is not taken over: with it the region would count as a second user of the extract of
  // "x".
  EXPECT_EQ(r.download_path, "");
}

TEST_F(DiskTest, ALiveDownloadIsStoppedBeforeItsFileIsDeleted) {
  // The file is written after the region was added and aria2 has not reported it, so its path has
  // to come from the URL's name and the downloads directory.
  StartWithDownload("http://127.0.0.1:9/big.osm.pbf");
  WriteExtract("big.osm.pbf");
  ASSERT_TRUE(manager_->RemoveRegion("r", FileRemoval::kDelete).ok());
  // The download has to be stopped along with the deletion, or aria2 would go on writing and the
  // file could come back.
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove gid1"}));
  EXPECT_FALSE(OnDisk("big.osm.pbf"));
  EXPECT_FALSE(OnDisk("big.osm.pbf.aria2"));
  EXPECT_TRUE(log_.WaitForMessage("Deleted " + Downloads("big.osm.pbf"), 0ms));
}

TEST_F(DiskTest, ADownloadIsRemovedWithItsFilesUnlessARegionUsesThem) {
  WriteExtract("plain.bin");
  WriteExtract("used.pbf");
  WriteRegions({{"user", RegionStatus::kDownloaded, "used.pbf"}});
  Start();
  auto finished = [&](const std::string& gid, const std::string& file) {
    DownloadInfo d = Download(gid, "complete");
    d.files = std::vector<FileInfo>{{.path = Downloads(file)}};
    // Known by its GID alone and on none of the lists, so the removal has to ask for this one
    // download to learn its files.
    aria2_.known[gid] = d;
  };
  finished("g-used", "used.pbf");
  finished("g-plain", "plain.bin");
  Status refused = manager_->RemoveDownloadAndFiles("g-used");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "file " + Downloads("used.pbf") + " is also the extract of region user");
  EXPECT_TRUE(refused.error().Is(kErrRefused));
  // The refusal comes before aria2 is told anything: its record of the download stays together
  // with the file.
  EXPECT_TRUE(aria2_.acted.empty());
  EXPECT_TRUE(OnDisk("used.pbf"));

  ASSERT_TRUE(manager_->RemoveDownloadAndFiles("g-plain").ok());
  EXPECT_EQ(aria2_.acted, (std::vector<std::string>{"remove g-plain"}));
  EXPECT_FALSE(OnDisk("plain.bin"));
  EXPECT_FALSE(OnDisk("plain.bin.aria2"));

  // A GID aria2 does not know: aria2's own answer to the removal.
  aria2_.action_error = Error::New("RPC error 1: GID g-none is not found");
  Status unknown = manager_->RemoveDownloadAndFiles("g-none");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "RPC error 1: GID g-none is not found");
  // Not the kind used for the manager's own rules: a caller can tell a peer's error from a
  // refusal.
  EXPECT_FALSE(unknown.error().Is(kErrRefused));
}

//----------------------------------------------------------------------------
// Persistence and recovery

TEST_F(RegionManagerTest, StateFileIsIndentedAndReadsBack) {
  Start();
  // "<", ">" and "&" are stored as escapes in the file, while "甲" is stored as it is.
  ASSERT_TRUE(manager_->AddRegion("a<b>&", kPbfUrl, "", "甲", "A", "", "").ok());
  EXPECT_EQ(ReadWholeFile(Db("region.json")),
            "[\n  {\n    \"id\": \"a\\u003cb\\u003e\\u0026\",\n    \"name\": \"甲\",\n"
            "    \"name_en\": \"A\",\n    \"planet_url\": \"" +
                std::string(kPbfUrl) +
                "\",\n    \"diff_url\": \"\",\n    \"approx_size\": \"\",\n"
                "    \"description\": \"甲\",\n    \"description_en\": \"A\",\n"
                "    \"status\": \"downloading\",\n    \"download_gid\": \"gid1\",\n"
                "    \"download_name\": \"" +
                kPbfUrl + "\"\n  }\n]");
  // 1 of 3 gives a progress of 33, which the list shows but no save has recorded.
  aria2_.active = std::vector{Download("gid1", "active", "1", "3")};
  const std::string before = Encode(manager_->GetActiveRegions());
  // Without this the new manager would find gid1 in the active list again and could not show what
  // the file alone holds.
  aria2_.active = Error::New("not connected to aria2");
  Start();
  // Progress is not saved by itself.
  EXPECT_EQ(Encode(manager_->GetActiveRegions()),
            before.substr(0, before.find(",\"download_progress\"")) + "}]");
}

TEST_F(RegionManagerTest, StartUpRecovery) {
  struct Case {
    const char* what;
    // No value means that the file does not exist, which is not the same as an empty one.
    std::optional<std::string> state;
    std::optional<std::string> conf;
    std::string regions;  // the recovered list, compact
  };
  // A region recovered from region.conf was in use when the file was written, so it comes back as
  // active.
  auto active = [](const std::string& fields) {
    return "[{" + fields + ",\"status\":\"active\"}]";
  };
  // The known definition of this region, with URLs under kExtract. Several rows have to arrive at
  // it from different hints.
  const std::string europe =
      R"("id":"europe","name":"欧洲","name_en":"Europe",)"
      R"("planet_url":"http://127.0.0.1:9/europe-latest.osm.pbf",)"
      R"("diff_url":"http://127.0.0.1:9/europe-updates/","approx_size":"32.0 GB",)"
      R"("description":"","description_en":"")";
  // A readable state file wins, even if it says "[]" or "null"; a damaged one falls back to
  // region.conf, and without that to no list. In region.conf a known ID brings its definition and
  // ignores the name and URL given there; an unknown ID keeps what the file says. Without an ID
  // the URL is matched against the known ones, and one that matches none becomes "initial". An
  // empty URL gives no region. Hand-written files may use CRLF, single quotes, leading blanks or
  // blanks around "=".
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "null"},
      {"continent by id", std::nullopt,
       "REGION_ID=\"europe\"\nREGION_NAME=\"x\"\nOVERPASS_PLANET_URL=\"file:///dl/e.osm.pbf\"\n",
       active(europe)},
      {"country by id", std::nullopt,
       "# c\nREGION_ID=\"germany-latest\"\nREGION_NAME=\"德国\"\n"
       "OVERPASS_PLANET_URL=\"file:///dl/germany-latest.osm.pbf\"\nOVERPASS_DIFF_URL=\"http://d/"
       "\"\n",
       active(R"("id":"germany-latest","name":"德国","name_en":"德国",)"
              R"("planet_url":"file:///dl/germany-latest.osm.pbf","diff_url":"http://d/",)"
              R"("approx_size":"","description":"","description_en":"")")},
      {"hand-written planet", std::nullopt,
       "OVERPASS_PLANET_URL=http://127.0.0.2:9/pbf/planet-latest.osm.pbf\n",
       active(R"("id":"planet","name":"全球","name_en":"Planet",)"
              R"("planet_url":"http://127.0.0.2:9/pbf/planet-latest.osm.pbf","diff_url":"",)"
              R"("approx_size":"70 GB","description":"","description_en":"","is_planet":true)")},
      {"continent by URL, CRLF and single quotes", std::nullopt,
       "  OVERPASS_PLANET_URL='http://127.0.0.1:9/europe-latest.osm.pbf'\r\n\t# x\r\n"
       "OVERPASS_DIFF_URL = 'http://d/'\r\nREGION_NAME=ignored\r\n",
       active(R"("id":"europe","name":"欧洲","name_en":"Europe",)"
              R"("planet_url":"http://127.0.0.1:9/europe-latest.osm.pbf","diff_url":"http://d/",)"
              R"("approx_size":"32.0 GB","description":"","description_en":"")")},
      {"unknown URL", std::nullopt, "OVERPASS_PLANET_URL=\"file:///x.osm.pbf\"",
       active(R"("id":"initial","name":"初始区域","name_en":"Initial Region",)"
              R"("planet_url":"file:///x.osm.pbf","diff_url":"","approx_size":"",)"
              R"("description":"","description_en":"")")},
      {"empty URL", std::nullopt, "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"\"\n", "null"},
      {"empty array", "[]", "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"file:///e\"\n", "[]"},
      {"null", "null", "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"file:///e\"\n", "null"},
      {"cut short", "[\n  {\n    \"id\": \"a\",",
       "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"f\"\n", active(europe)},
      {"wrong kind", R"([{"id":"a","download_progress":"50"}])", std::nullopt, "null"},
      {"unknown keys, other case",
       R"([{"ID":"a","Status":"error","extra":[1],"download_progress":7}])", std::nullopt,
       R"([{"id":"a","name":"","name_en":"","planet_url":"","diff_url":"","approx_size":"",)"
       R"("description":"","description_en":"","status":"error","download_progress":7}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files of the row before would otherwise decide this one.
    std::filesystem::remove(Db("region.json"));
    std::filesystem::remove(Db("region.conf"));
    if (c.state) dir_.Write("db/region.json", *c.state);
    if (c.conf) dir_.Write("db/region.conf", *c.conf);
    int saves = fs_.writes("region.json");
    log_.Clear();
    Start();
    // Active and failed regions are not looked up in aria2, so this is the recovered list as it
    // was read.
    EXPECT_EQ(Encode(manager_->GetActiveRegions()), c.regions);
    EXPECT_EQ(fs_.writes("region.json"), saves);  // nothing is saved at start
    // Derived from the row: there was a state file, its content was not the valid "null", and the
    // result is still what region.conf or nothing at all gives. An empty array gives "[]" and so
    // does not count.
    bool unreadable =
        c.state && (c.regions == active(europe) || c.regions == "null") && *c.state != "null";
    // Compared as one truth value, so it covers both directions: the one message has to be there
    // for a damaged file and must be absent for the others.
    EXPECT_EQ(log_.messages().size() == 1 &&
                  log_.messages()[0].rfind("Failed to parse region state: ", 0) == 0,
              unreadable);
  }
}

// Another container that writes the database directory may leave a FIFO
// or a link where the state file or region.conf belongs: neither is read,
// and the start does not wait for a writer.
TEST_F(RegionManagerTest, StartReadsNoFifoOrLinkInTheDatabaseDirectory) {
  // Valid content behind the link, so following it would show as a region "linked" and not go
  // unnoticed.
  const std::string linked_state = dir_.Write("elsewhere.json", R"([{"id":"linked"}])");
  const std::string linked_conf =
      dir_.Write("elsewhere.conf", "REGION_ID=\"europe\"\nOVERPASS_PLANET_URL=\"file:///e\"\n");
  // Opening a FIFO for reading normally blocks until someone opens it for writing. No one does
  // here, so a start that tried would hang.
  ASSERT_EQ(mkfifo(Db("region.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(linked_conf, Db("region.conf"));
  Start();
  EXPECT_EQ(Encode(manager_->GetActiveRegions()), "null");

  // Second round with a link in the FIFO's place; the link at region.conf is still there.
  std::filesystem::remove(Db("region.json"));
  std::filesystem::create_symlink(linked_state, Db("region.json"));
  Start();
  EXPECT_EQ(Encode(manager_->GetActiveRegions()), "null");
}

TEST_F(RegionManagerTest, MissingRegionConfIsRepairedAtStart) {
  // The failed "a" has no extract to offer and is passed over. "b" comes before "c" in the list
  // and is tried first, although "c" is the active one.
  WriteState({RegionStatus::kError, RegionStatus::kDownloaded, RegionStatus::kActive});
  fs_.Break("preprocess.sh", 1);  // the first repair fails...
  Start();
  // ...so the next region is tried, and then the file exists.
  EXPECT_TRUE(log_.WaitForMessage("Signaling supervisord to restart dispatcher for region c"));
  // Compared after the signal, which is the last message. The order shows that the failure of "b"
  // ended its attempt before "c" was tried.
  EXPECT_EQ(
      log_.messages(),
      (std::vector<std::string>{
          "region.conf missing for downloaded region b, creating it",
          "Failed to write preprocess.sh: write " + Db("preprocess.sh") + ": disk full",
          "region.conf missing for downloaded region c, creating it",
          "Wrote region.conf for region c (url=file://" + Downloads("germany-latest.osm.pbf") + ")",
          "Signaling supervisord to restart dispatcher for region c",
      }));
  EXPECT_EQ(parseShellVars(ReadWholeFile(Db("region.conf")))["REGION_ID"], "c");
  ASSERT_TRUE(supervisor_.WaitForRestarts(1));
  EXPECT_EQ(supervisor_.restarted().size(), 1u);
  aria2_.active = Error::New("not connected to aria2");
  RegionList list = manager_->GetActiveRegions();
  ASSERT_TRUE(list);
  // The repair just creates the file and does not activate: both regions keep the status they were
  // stored with, and region.json is not written.
  EXPECT_EQ((*list)[1].status, RegionStatus::kDownloaded);
  EXPECT_EQ((*list)[2].status, RegionStatus::kActive);
  EXPECT_EQ(fs_.writes("region.json"), 0);

  // With region.conf present nothing is written.
  log_.Clear();
  // The repair depends on the file being absent, so the second start finds nothing to do and logs
  // nothing.
  Start();
  EXPECT_TRUE(log_.messages().empty());
}

//----------------------------------------------------------------------------
// Against a real supervisord

// A stand-in for the region loader, for supervisord to run: at its start it
// tells in the state file that it serves what region.conf asks for (as the
// loader does once its import is done), and it ends a second and a half
// after TERM, as the loader ends its children first.
std::string StandInLoader(const std::string& db) {
  // The state is written to a second name and moved into place, so a reader finds either the old
  // file or the complete new one. The long sleep runs in the background with "wait" in front,
  // because a shell runs a trap after its foreground command has ended, while "wait" returns at
  // once on a signal. The path stands in single quotes, so it must not contain one.
  return "db='" + db + "'\n" +
         R"(. "$db/region.conf"
extract="{\"region\":\"$REGION_ID\",\"url\":\"$OVERPASS_PLANET_URL\"}"
printf '{"version":1,"phase":"serving","asked":%s,"served":%s}\n' "$extract" "$extract" \
  >"$db/loader-state.json.new"
mv "$db/loader-state.json.new" "$db/loader-state.json"
trap 'sleep 1.5; kill "$child"; exit 0' TERM
sleep 100000 & child=$!
wait "$child"
)";
}

class RealSupervisordTest : public DiskTest {
 protected:
  // Starts the manager with regions a (active, region.conf written) and b,
  // then supervisord running the stand-in loader, and the manager again
  // with a client of supervisord whose requests time out after 2 s (a start takes 1 s).
  void StartAll() {
    WriteExtract("a.osm.pbf");
    WriteExtract("b.osm.pbf");
    WriteRegions(
        {{"a", RegionStatus::kActive, "a.osm.pbf"}, {"b", RegionStatus::kDownloaded, "b.osm.pbf"}});
    Start();
    manager_.reset();
    daemon_.emplace(
        SupervisordDaemon::Options{.dispatcher_script = StandInLoader(dir_.Join("db"))});
    // Waits for the first start of the process, so that later checks can count from a known state.
    ASSERT_TRUE(daemon_->WaitForDispatcherRunning(1)) << daemon_->Log();
    client_.emplace(daemon_->url(), &curl_, 2s);
    // Differs from Start() in the supervisord peer. The clock is still the fake one: the manager's
    // back-offs pass when a test advances them, while processes and time-outs take real time.
    manager_ = std::make_unique<RegionManager>(
        dir_.Join("db"), dir_.Join("downloads"), dir_.Join("db"),
        RegionDefinitions(kExtract, kPlanetServer),
        RegionManager::Peers{&aria2_, &*client_, &http_, &fs_, &clock_});
  }
  // Whether the stand-in serves "region" and supervisord says it runs.
  bool Serves(const std::string& region) {
    // Both sources are needed. The state file outlives the process that wrote it, and a running
    // process may not have told yet what it serves.
    std::optional<LoaderState> loader = ReadLoaderState(&fs_, dir_.Join("db"));
    Result<ProcessState> state = client_->GetProcessState("dispatcher");
    return loader && loader->served && loader->served->region == region && state.ok() &&
           *state == ProcessState::kRunning;
  }
  // Counts by the beginning of the message, since the cause at its end depends on how the request
  // failed.
  size_t Logged(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& m : log_.messages()) n += m.starts_with(prefix);
    return n;
  }

  CurlHttpClient curl_;
  std::optional<SupervisordDaemon> daemon_;
  std::optional<SupervisordClient> client_;
};

constexpr char kRestartFailed[] =
    "Dispatcher restart signal (may be normal if entrypoint is still initializing): ";

// supervisord stopped (a paused container) beyond the client's time-out
// while a region is activated, through the activation's restart and the
// one sent again: once it goes on, the restart sent again at its time
// brings the dispatcher up on the new region.conf.
TEST_F(RealSupervisordTest, AnActivationWhileSupervisordIsFrozenIsTakenUp) {
  StartAll();
  ASSERT_TRUE(manager_->ActivateRegion("b").ok());
  // The normal way works first: from here "b" is served, and "a" has to be taken up anew instead
  // of still being there from the start.
  ASSERT_TRUE(WaitUntil([&] { return Serves("b"); }, 30s)) << daemon_->Log();

  // The process is stopped, not ended: requests meet a supervisord that does not answer, and the
  // client gives up after its 2 s.
  daemon_->Freeze();
  // Returns all the same, as the restart is sent in the background.
  ASSERT_TRUE(manager_->ActivateRegion("a").ok());
  ASSERT_TRUE(WaitUntil([&] { return Logged(kRestartFailed) == 1; }, 30s));
  // The first wait before a restart is sent again is 15 s; the read that follows notices that "a"
  // was not taken up and sends it. Supervisord is still frozen, so this one fails as well.
  clock_.Advance(15s);
  (void)manager_->GetActiveRegions();
  ASSERT_TRUE(WaitUntil([&] { return Logged(kRestartFailed) == 2; }, 30s));
  daemon_->Thaw();

  // The wait has doubled after the second failure, so 30 s have to pass before the third restart.
  clock_.Advance(30s);
  (void)manager_->GetActiveRegions();
  EXPECT_TRUE(WaitUntil([&] { return Serves("a"); }, 30s))
      << daemon_->Log() << ReadWholeFile(Db("loader-state.json"));
  // No further failure was logged: the restart sent after the thaw went through.
  EXPECT_EQ(Logged(kRestartFailed), 2u);
  EXPECT_EQ(ReadRegionConf(ReadWholeFile(Db("region.conf"))).region_id, "a");
}

TEST_F(RealSupervisordTest, AStoppedDispatcherIsStarted) {
  StartAll();
  // Stopped through supervisord itself, which does not bring back a process it was told to stop.
  // Starting it is up to the manager.
  ASSERT_TRUE(client_->StopProcess("dispatcher").ok());
  // The first look just notes that it is down; the start comes with the second, 15 s later on the
  // fake clock.
  manager_->CheckDispatcher();
  clock_.Advance(15s);
  manager_->CheckDispatcher();
  // Checked without waiting: when CheckDispatcher() returns, the start is done and the loader has
  // told what it serves.
  EXPECT_TRUE(Serves("a")) << daemon_->Log();
  // Once at the beginning and once now, so the process was started again exactly one time.
  EXPECT_EQ(daemon_->DispatcherRunningCount(), 2) << daemon_->Log();
  EXPECT_TRUE(log_.WaitForMessage("The dispatcher was started for region a", 0ms));
}

}  // namespace
}  // namespace mapkeeper
