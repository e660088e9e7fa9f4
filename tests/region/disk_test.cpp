// The disk guard against a real aria2c and an extract server on 127.0.0.1:
// a download is judged as soon as aria2 knows its length, and one that
// filled the disk before any check could see it fails with the guard's
// reason and loses its files.

#include <gtest/gtest.h>

#include <filesystem>

#include "aria2/aria2_client.h"
#include "region/region_manager.h"
#include "support/aria2_daemon.h"
#include "support/fake_http_client.h"
#include "support/fake_http_server.h"
#include "support/fake_peers.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;
using testing::Aria2Daemon;
using testing::FakeHttpClient;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeSupervisor;
using testing::SmallDisk;
using testing::TempDir;
using testing::WaitUntil;

// Longer than any test: only the guard's first look can act in time.
constexpr std::chrono::hours kNoTick{1};

// A region manager whose downloads run in a real aria2c, from a server
// that answers every path with "extract".
class GuardedDownloads {
 public:
  GuardedDownloads(Aria2Daemon::Options options, int64_t min_free, std::string extract)
      : aria2_(std::move(options)), server_([extract = std::move(extract)](const FakeRequest&) {
          return FakeReply{.body = extract};
        }) {
    std::filesystem::create_directories(dir_.Join("db"));
    manager_.emplace(dir_.Join("db"), aria2_.downloads_dir(), dir_.Join("db"),
                     RegionDefinitions(server_.url() + "/", server_.url()),
                     RegionManager::Peers{&client_, &supervisor_, &http_, DefaultFileSystem()},
                     RegionManager::kMD5Timeout,
                     DiskLimits{.downloads_min_free = min_free, .guard_interval = kNoTick});
  }

  // Adds region "r", which downloads "big.osm.pbf", once aria2 is reached.
  void Add() {
    ASSERT_TRUE(WaitUntil([&] { return client_.IsConnected(); }, 20s));
    ASSERT_TRUE(
        manager_->AddRegion("r", server_.url() + "/big.osm.pbf", "", "R", "R", "", "").ok());
  }
  // The region once it has failed.
  RegionState Failed() {
    RegionState r;
    EXPECT_TRUE(WaitUntil(
        [&] {
          r = manager_->GetActiveRegions()->front();
          return r.status == RegionStatus::kError;
        },
        30s));
    return r;
  }
  std::string Downloaded(const std::string& name) const {
    return JoinPath(aria2_.downloads_dir(), name);
  }
  bool FilesGone() const {
    return !std::filesystem::exists(Downloaded("big.osm.pbf")) &&
           !std::filesystem::exists(Downloaded("big.osm.pbf.aria2"));
  }

 private:
  TempDir dir_;
  Aria2Daemon aria2_;
  FakeHttpServer server_;
  Aria2Client client_{aria2_.url(), Aria2Daemon::kSecret};
  FakeSupervisor supervisor_;
  FakeHttpClient http_;
  std::optional<RegionManager> manager_;  // last: its threads use the peers
};

// aria2 holds the download to 1 KiB/s; a margin larger than any disk makes
// it unable to fit once its length is known.
TEST(DiskGuard, ANewDownloadIsJudgedOnceItsLengthIsKnownNotOnTheTick) {
  GuardedDownloads downloads({}, int64_t{1} << 49, std::string(8 << 20, 'x'));
  downloads.Add();
  RegionState r = downloads.Failed();
  EXPECT_TRUE(r.DownloadName().starts_with("not enough disk space in ")) << r.DownloadName();
  EXPECT_TRUE(WaitUntil([&] { return downloads.FilesGone(); }, 20s));
}

// A 16 MiB extract at full speed into a disk of 8 MiB: preallocation fails
// at once, writing fails once the disk is full; either way aria2 fails it
// with its own text ("fallocate failed. cause: No space left on device",
// "Write disk cache flush failure index=8") unless the guard is first.
TEST(DiskGuard, ADownloadThatFilledTheDiskShowsTheGuardsReasonAndLosesItsFiles) {
  for (const char* allocation : {"falloc", "none"}) {
    SCOPED_TRACE(allocation);
    SmallDisk disk(8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    GuardedDownloads downloads(
        {.downloads_dir = disk.path(), .file_allocation = allocation, .full_speed = true}, 0,
        std::string(16 << 20, 'x'));
    downloads.Add();
    // The guard's first look may still catch it running, with what it has
    // left to write then.
    const std::string reason = downloads.Failed().DownloadName();
    EXPECT_TRUE(reason.starts_with("not enough disk space in " + disk.path() + ": about "))
        << reason;
    EXPECT_TRUE(reason.ends_with(" free")) << reason;
    EXPECT_TRUE(WaitUntil([&] { return downloads.FilesGone(); }, 20s));
  }
}

}  // namespace
}  // namespace mapkeeper
