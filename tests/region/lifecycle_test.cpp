/*
 * Checks the decisions that carry a region's download from one state to the next. One function
 * judges what was seen of the download in aria2 or on disk, the other judges the outcome of the
 * MD5 check. Both return the next state together with the effects wanted (save, log, verify,
 * activate), so the tests compare values and need no aria2, network or files. A finished download
 * that has an MD5 URL stays in kDownloading until the second function has judged it.
 */
#include "region/lifecycle.h"

#include <gtest/gtest.h>

#include "region/md5_check.h"

namespace mapkeeper {
namespace {

const char kPbf[] = "http://e/europe/germany-latest.osm.pbf";
const char kPbfMd5[] = "http://e/europe/germany-latest.osm.pbf.md5";
const char kTorrent[] = "http://p/pbf/planet-latest.osm.pbf.torrent";

// The state the tests start from: region r is being downloaded from the URL as GID g1. No file
// path is set, so any path found later comes from the decision.
RegionState Downloading(const std::string& url) {
  return RegionState{.region = {.id = "r", .planet_url = url},
                     .status = RegionStatus::kDownloading,
                     .download_gid = "g1",
                     .download_source = url};
}

// The lengths are strings, as DownloadInfo holds them, and turning them into a percentage is part
// of what is tested.
DownloadInfo Info(std::string status, std::string completed = "0", std::string total = "0") {
  DownloadInfo d;
  d.status = std::move(status);
  d.completed_length = std::move(completed);
  d.total_length = std::move(total);
  return d;
}

// Gives the download a single file, whose path the decision is expected to take over as the
// region's download path.
DownloadInfo WithFile(DownloadInfo d, std::string path) {
  d.files = std::vector<FileInfo>{{std::move(path), "1"}};
  return d;
}

TEST(DecideOnDownload, EachSighting) {
  DownloadInfo failed = Info("error");
  failed.error_message = "Resource not found";
  // Has a directory but no file list, so the path must be put together from /dl and the last part
  // of the source URL.
  DownloadInfo in_dir = Info("complete");
  in_dir.dir = "/dl";
  struct Case {
    const char* what;
    std::string url;
    Sighting sighting;
    // Expected:
    RegionStatus status;
    // Differs from the starting g1 only where a torrent's download was followed by another one.
    std::string gid;
    int64_t progress;
    std::string name;  // "" for the source URL
    std::string path;
    // Not wanted for mere progress, nor when a stopped, complete download goes on to its MD5 check
    // under the old GID. A changed GID is saved even while the download is still running.
    bool save;
    std::string verify;  // "" for none
    std::vector<std::string> log;
  };
  // Progress is a percentage: 512 of 1024 gives 50 and 3 of 10 gives 30. For a followed torrent
  // the MD5 file is sought beside the torrent but under the finished file's own name, escaped for
  // a URL, so "planet 241209.osm.pbf" becomes planet%20241209.osm.pbf.md5. A download that aria2
  // lists as removed ends the same way as one it no longer knows.
  const Case cases[] = {
      {"unknown now", kPbf, {}, RegionStatus::kDownloading, "g1", 0, "", "", false, "", {}},
      {"active",
       kPbf,
       {.seen = Seen::kActive, .info = Info("active", "512", "1024")},
       RegionStatus::kDownloading,
       "g1",
       50,
       "",
       "",
       false,
       "",
       {}},
      {"paused",
       kPbf,
       {.seen = Seen::kWaiting, .info = Info("paused", "3", "10")},
       RegionStatus::kWaiting,
       "g1",
       30,
       "",
       "",
       false,
       "",
       {}},
      {"failed",
       kPbf,
       {.seen = Seen::kStopped, .info = failed},
       RegionStatus::kError,
       "g1",
       0,
       "Resource not found",
       "",
       true,
       "",
       {}},
      {"stopped otherwise",
       kPbf,
       {.seen = Seen::kStopped, .info = Info("waiting")},
       RegionStatus::kDownloading,
       "g1",
       0,
       "",
       "",
       true,
       "",
       {}},
      {"complete: verified against its MD5",
       kPbf,
       {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/g.osm.pbf")},
       RegionStatus::kDownloading,
       "g1",
       0,
       "",
       "/dl/g.osm.pbf",
       false,
       kPbfMd5,
       {}},
      {"complete, its URL with a query and fragment: the MD5 file of the path alone",
       "http://e/europe/germany-latest.osm.pbf?x=#",
       {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/g.osm.pbf")},
       RegionStatus::kDownloading,
       "g1",
       0,
       "",
       "/dl/g.osm.pbf",
       false,
       kPbfMd5,
       {}},
      {"complete, its URL naming no file: nothing to verify against",
       "http://e/?x=a.pbf",
       {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/index.html")},
       RegionStatus::kDownloaded,
       "g1",
       0,
       "",
       "/dl/index.html",
       true,
       "",
       {"No MD5 file available for index.html, skipping verification"}},
      {"complete without files: the directory and the source's name",
       kPbf,
       {.seen = Seen::kStopped, .info = in_dir},
       RegionStatus::kDownloading,
       "g1",
       0,
       "",
       "/dl/germany-latest.osm.pbf",
       false,
       kPbfMd5,
       {}},
      {"torrent not followed",
       kTorrent,
       {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/planet.osm.pbf.torrent")},
       RegionStatus::kDownloaded,
       "g1",
       0,
       "",
       "/dl/planet.osm.pbf.torrent",
       true,
       "",
       {"BitTorrent download, skipping MD5 verification for planet.osm.pbf.torrent"}},
      {"torrent followed to its extract, still running",
       kTorrent,
       {.followed = {"g2"}, .seen = Seen::kActive, .info = Info("active", "1", "4")},
       RegionStatus::kDownloading,
       "g2",
       25,
       "",
       "",
       true,
       "",
       {"Download GID g1 continues as download GID g2"}},
      {"torrent's extract complete: its own MD5 file",
       kTorrent,
       {.followed = {"g2"},
        .seen = Seen::kStopped,
        .info = WithFile(Info("complete"), "/dl/planet 241209.osm.pbf")},
       RegionStatus::kDownloading,
       "g2",
       0,
       "",
       "/dl/planet 241209.osm.pbf",
       true,
       "http://p/pbf/planet%20241209.osm.pbf.md5",
       {"Download GID g1 continues as download GID g2"}},
      {"removed behind the service's back",
       kPbf,
       {.seen = Seen::kStopped, .info = Info("removed")},
       RegionStatus::kError,
       "g1",
       0,
       "download lost",
       "",
       true,
       "",
       {"Download GID g1 not found in aria2 and file germany-latest.osm.pbf not on disk"}},
      {"lost",
       kPbf,
       {.seen = Seen::kMissing},
       RegionStatus::kError,
       "g1",
       0,
       "download lost",
       "",
       true,
       "",
       {"Download GID g1 not found in aria2 and file germany-latest.osm.pbf not on disk"}},
      {"lost, its file on disk: verified like any other",
       kPbf,
       {.seen = Seen::kMissing, .file_on_disk = "/dl/germany-latest.osm.pbf"},
       RegionStatus::kDownloading,
       "g1",
       0,
       "",
       "/dl/germany-latest.osm.pbf",
       true,
       kPbfMd5,
       {"Download GID g1 not in aria2 but file germany-latest.osm.pbf exists on disk, verifying "
        "it"}},
      {"no source URL",
       "",
       {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/x")},
       RegionStatus::kDownloaded,
       "g1",
       0,
       "",
       "/dl/x",
       true,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh state, so nothing carries over from the case before.
    Decision d = DecideOnDownload(Downloading(c.url), c.sighting);
    EXPECT_EQ(d.next.status, c.status);
    EXPECT_EQ(d.next.download_gid, c.gid);
    EXPECT_EQ(d.next.download_progress, c.progress);
    // The name shown is the source URL until an error message takes its place.
    EXPECT_EQ(d.next.DownloadName(), c.name.empty() ? c.url : c.name);
    EXPECT_EQ(d.next.download_path, c.path);
    EXPECT_EQ(d.effects.save, c.save);
    EXPECT_EQ(d.effects.verify_md5_url.value_or(""), c.verify);
    EXPECT_EQ(d.effects.log, c.log);
  }
}

// A missing MD5 file is no failure: the extract is accepted unverified and the log says so. Any
// other error puts the region into kError, with the error's text in both the displayed name and
// the log.
TEST(DecideOnVerification, EachOutcome) {
  struct Case {
    Status outcome;
    RegionStatus status;
    std::string name;
    std::string log;
  };
  const Case cases[] = {
      {Status(), RegionStatus::kDownloaded, kPbf, "MD5 verification passed for g.osm.pbf"},
      {errMD5NotFound, RegionStatus::kDownloaded, kPbf,
       "No MD5 file available for g.osm.pbf, skipping verification"},
      {Error::New("expected a, got b"), RegionStatus::kError, "MD5校验失败: expected a, got b",
       "MD5 verification failed for g.osm.pbf: expected a, got b"},
  };
  RegionState r = Downloading(kPbf);
  // The log names only the last part of this path, g.osm.pbf.
  r.download_path = "/dl/g.osm.pbf";
  for (const Case& c : cases) {
    Decision d = DecideOnVerification(r, c.outcome);
    EXPECT_EQ(d.next.status, c.status) << c.log;
    EXPECT_EQ(d.next.DownloadName(), c.name);
    // Each outcome ends the download one way or the other, so the new state is saved even when the
    // check was skipped.
    EXPECT_TRUE(d.effects.save);
    EXPECT_EQ(d.effects.log, std::vector<std::string>{c.log});
  }
}

// The re-import flag lasts as long as the download is undecided, and a completed file still
// waiting for its MD5 check counts as undecided. Success clears the flag and asks for activation,
// while failure clears it without activating anything.
TEST(Reimport, EndsWithItsDownload) {
  RegionState r = Downloading(kPbf);
  r.download_path = "/dl/g.osm.pbf";
  r.reimport = true;
  struct Case {
    const char* what;
    // Worked out while the table is built, when r still has the flag set.
    Decision d;
    RegionStatus status;
    bool reimport;
    bool activate;
  };
  const Case cases[] = {
      {"still running", DecideOnDownload(r, {.seen = Seen::kActive, .info = Info("active")}),
       RegionStatus::kDownloading, true, false},
      {"complete, to verify",
       DecideOnDownload(r, {.seen = Seen::kStopped, .info = WithFile(Info("complete"), "/dl/g")}),
       RegionStatus::kDownloading, true, false},
      {"verified", DecideOnVerification(r, Status()), RegionStatus::kDownloaded, false, true},
      {"no MD5 file", DecideOnVerification(r, errMD5NotFound), RegionStatus::kDownloaded, false,
       true},
      {"wrong MD5", DecideOnVerification(r, Error::New("expected a, got b")),
       RegionStatus::kError, false, false},
      {"aria2 failed", DecideOnDownload(r, {.seen = Seen::kStopped, .info = Info("error")}),
       RegionStatus::kError, false, false},
      {"lost", DecideOnDownload(r, {.seen = Seen::kMissing}), RegionStatus::kError, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.d.next.status, c.status);
    EXPECT_EQ(c.d.next.reimport, c.reimport);
    EXPECT_EQ(c.d.effects.activate, c.activate);
    // Where the flag was cleared the state must be saved too, or the stored region would still be
    // marked as a re-import.
    if (!c.reimport) {
      EXPECT_TRUE(c.d.effects.save);
    }
  }
  // A download that is no re-import is never activated.
  r.reimport = false;
  EXPECT_FALSE(DecideOnVerification(r, Status()).effects.activate);
}

}  // namespace
}  // namespace mapkeeper
