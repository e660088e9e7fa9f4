// The typed download operations against a real aria2c, fetching from a
// file server of the test.

#include <gtest/gtest.h>

#include <optional>

#include "aria2/aria2_client.h"
#include "aria2/result_text.h"
#include "support/aria2_daemon.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace mapkeeper {
namespace {

using testing::Aria2Daemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Sixteen hex digits, the form of a real aria2 GID, so that a call with it fails on the lookup,
// with "is not found", and not on parsing.
const char kUnknownGid[] = "0123456789abcdef";

// "/small.bin" completes at once; "/large/<name>" stays active at aria2's
// 1 KiB/s; everything else is missing.
FakeReply ServeFile(const FakeRequest& r) {
  if (r.target == "/small.bin") return FakeReply{.body = "hello"};
  // 4 << 20 is 4194304 bytes. At 1 KiB/s that takes 4096 seconds, far longer than the 20s waits,
  // so the download cannot finish during a test.
  if (r.target.starts_with("/large/")) return FakeReply{.body = std::string(4 << 20, 'x')};
  return FakeReply{.status = 404};
}

// Returns a copy, so the entry stays usable after a temporary list is gone. A failed call gives
// nullopt just as an absent GID does; a caller polling for a download simply asks again.
std::optional<DownloadInfo> Find(const Result<std::vector<DownloadInfo>>& list,
                                 const std::string& gid) {
  if (!list.ok()) return std::nullopt;
  for (const DownloadInfo& d : list.value()) {
    if (d.gid == gid) return d;
  }
  return std::nullopt;
}

class DownloadOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client connects by itself, and a call made too early would return "not connected to
    // aria2". A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(WaitUntil([&] { return client_.IsConnected(); }, 20s));
  }

  // Runs after the test body while the members still exist, so it covers the messages captured up
  // to this point and fails if one holds the secret that client_ was given.
  void TearDown() override {
    for (const std::string& m : log_.messages())
      EXPECT_EQ(m.find(Aria2Daemon::kSecret), std::string::npos) << m;
  }

  std::string Add(const std::string& path) {
    Result<std::string> gid = client_.AddDownload(files_.url() + path, "", "");
    EXPECT_TRUE(gid.ok()) << gid.error().message();
    return gid.ok() ? *gid : "";
  }

  // Waits until "list" shows the download with "status".
  bool WaitForStatus(Result<std::vector<DownloadInfo>> (Aria2Client::*list)(),
                     const std::string& gid, const std::string& status) {
    return WaitUntil(
        [&] {
          // "list" points to a member function, so one helper serves the active, waiting and
          // stopped lists. It is called anew at each try because a list is a snapshot.
          std::optional<DownloadInfo> d = Find((client_.*list)(), gid);
          return d && d->status == status;
        },
        20s);
  }

  bool Listed(const std::string& gid) {
    return Find(client_.GetActiveDownloads(), gid) || Find(client_.GetWaitingDownloads(), gid) ||
           Find(client_.GetStoppedDownloads(), gid);
  }

  // Members are built from top to bottom and destroyed in reverse: log_ captures from the start,
  // aria2_ has its URL before client_ needs it, and client_ goes before the daemon does.
  testing::LogCapture log_;
  testing::FakeHttpServer files_{ServeFile};
  Aria2Daemon aria2_;
  Aria2Client client_{aria2_.url(), Aria2Daemon::kSecret, {.redial = 200ms}};
};

TEST_F(DownloadOperationsTest, ListsCarryWhatAria2Reports) {
  // The two short downloads must end before the large ones are added: the first large one takes
  // the active slot, and what is added after it stays waiting.
  const std::string done = Add("/small.bin");
  ASSERT_TRUE(WaitForStatus(&Aria2Client::GetStoppedDownloads, done, "complete"));
  const std::string missing = Add("/missing.bin");
  ASSERT_TRUE(WaitForStatus(&Aria2Client::GetStoppedDownloads, missing, "error"));
  const std::string active = Add("/large/a.bin");
  const std::string queued = Add("/large/b.bin");

  // The name shows once aria2 knows the file's path.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<DownloadInfo> d = Find(client_.GetActiveDownloads(), active);
        return d && d->name == "a.bin";
      },
      20s));
  std::optional<DownloadInfo> a = Find(client_.GetActiveDownloads(), active);
  // Tested left to right, so a missing download or file list fails here and not at the
  // dereferences below.
  ASSERT_TRUE(a && a->files && a->files->size() == 1);
  EXPECT_EQ(a->status, "active");
  EXPECT_EQ(a->total_length, "4194304");
  EXPECT_TRUE(a->files->front().path.ends_with("/a.bin")) << a->files->front().path;
  EXPECT_EQ(a->dir + "/a.bin", a->files->front().path);

  std::optional<DownloadInfo> w = Find(client_.GetWaitingDownloads(), queued);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "waiting");

  Result<std::vector<DownloadInfo>> stopped = client_.GetStoppedDownloads();
  std::optional<DownloadInfo> c = Find(stopped, done), e = Find(stopped, missing);
  ASSERT_TRUE(c && e);
  EXPECT_EQ(c->name, "");  // filled in the active list only
  EXPECT_TRUE(c->files && c->files->front().path.ends_with("/small.bin"));
  // Lengths come as decimal text; "hello" has 5 bytes.
  EXPECT_EQ(c->total_length, "5");
  EXPECT_EQ(c->completed_length, "5");
  EXPECT_EQ(c->error_code, "0");
  EXPECT_EQ(e->error_code, "3");
  EXPECT_EQ(e->error_message, "Resource not found");
}

TEST_F(DownloadOperationsTest, PauseAndResume) {
  const std::string active = Add("/large/a.bin");
  const std::string queued = Add("/large/b.bin");
  ASSERT_TRUE(WaitForStatus(&Aria2Client::GetWaitingDownloads, queued, "waiting"));

  EXPECT_EQ(Text(client_.PauseDownload(queued)), "ok");
  EXPECT_TRUE(WaitForStatus(&Aria2Client::GetWaitingDownloads, queued, "paused"));
  // Pausing twice is refused. This message writes "GID#", while the one for an unknown download
  // below writes "GID " with a blank.
  EXPECT_EQ(Text(client_.PauseDownload(queued)),
            "RPC error 1: GID#" + queued + " cannot be paused now");
  EXPECT_EQ(Text(client_.ResumeDownload(queued)), "ok");
  // Back to "waiting" and not "active", since the first download still holds the slot.
  EXPECT_TRUE(WaitForStatus(&Aria2Client::GetWaitingDownloads, queued, "waiting"));
  EXPECT_EQ(Text(client_.ResumeDownload(queued)),
            "RPC error 1: GID#" + queued + " cannot be unpaused now");

  // Pausing the active download comes last: it frees the slot, and the queued one could then start
  // and leave the "waiting" status checked above.
  EXPECT_EQ(Text(client_.PauseDownload(active)), "ok");
  EXPECT_TRUE(WaitForStatus(&Aria2Client::GetWaitingDownloads, active, "paused"));

  const std::string unknown = std::string("RPC error 1: GID ") + kUnknownGid + " is not found";
  EXPECT_EQ(Text(client_.PauseDownload(kUnknownGid)), unknown);
  EXPECT_EQ(Text(client_.ResumeDownload(kUnknownGid)), unknown);
}

TEST_F(DownloadOperationsTest, RemoveStopsADownloadAndClearsItsResult) {
  const std::string done = Add("/small.bin");
  ASSERT_TRUE(WaitForStatus(&Aria2Client::GetStoppedDownloads, done, "complete"));
  const std::string active = Add("/large/a.bin");
  const std::string queued = Add("/large/b.bin");
  ASSERT_TRUE(WaitForStatus(&Aria2Client::GetActiveDownloads, active, "active"));

  // A queued download leaves no result; a completed one's is cleared.
  for (const std::string& gid : {queued, done}) {
    EXPECT_EQ(Text(client_.RemoveDownload(gid)), "ok") << gid;
    EXPECT_TRUE(WaitUntil([&] { return !Listed(gid); }, 20s)) << gid;
  }
  // An active one stops; aria2 may not have its "removed" result ready to
  // clear at once.
  EXPECT_EQ(Text(client_.RemoveDownload(active)), "ok");
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::optional<DownloadInfo> stopped = Find(client_.GetStoppedDownloads(), active);
        return !Find(client_.GetActiveDownloads(), active) &&
               !Find(client_.GetWaitingDownloads(), active) &&
               (!stopped || stopped->status == "removed");
      },
      20s));
  EXPECT_EQ(Text(client_.RemoveDownload(kUnknownGid)),
            std::string("RPC error 1: GID ") + kUnknownGid + " is not found");
}

TEST_F(DownloadOperationsTest, AddGoesThroughTheGivenProxy) {
  testing::FakeHttpServer proxy([](const FakeRequest&) { return FakeReply{.body = "via proxy"}; });
  const std::string url = "http://127.0.0.1:1/through-proxy.bin";  // reached only through the proxy

  Result<std::string> gid = client_.AddDownload(url, proxy.url(), "");
  ASSERT_TRUE(gid.ok()) << gid.error().message();
  EXPECT_TRUE(WaitForStatus(&Aria2Client::GetStoppedDownloads, *gid, "complete"));
  ASSERT_FALSE(proxy.requests().empty());
  // A client asks a proxy for the absolute URL, not for the path alone, so the recorded target
  // equals the whole url.
  EXPECT_EQ(proxy.requests().front().target, url);
}

TEST_F(DownloadOperationsTest, WrongSecretIsRefused) {
  Aria2Client wrong(aria2_.url(), "not-the-secret");
  // The connection comes up whatever the secret is. aria2 checks the token sent with a call, so
  // the refusal shows in the reply below.
  ASSERT_TRUE(WaitUntil([&] { return wrong.IsConnected(); }, 20s));
  EXPECT_EQ(Text(wrong.GetActiveDownloads()), "RPC error 1: Unauthorized");
}

TEST_F(DownloadOperationsTest, ReconnectsByItselfWhenAria2IsBack) {
  aria2_.Kill();
  EXPECT_TRUE(
      log_.WaitFor([](const std::string& m) { return m.starts_with("aria2 read error: "); }));
  // After this message the client has noticed the loss and failed to dial again, so IsConnected
  // below cannot still report the old connection. The "200ms" is the fixture's .redial option.
  EXPECT_TRUE(log_.WaitForMessage(
      "aria2 connection failed: dial failed: connect 127.0.0.1:" + std::to_string(aria2_.port()) +
      ": Connection refused, retrying in 200ms..."));
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_EQ(Text(client_.GetActiveDownloads()), "not connected to aria2");

  aria2_.Restart();
  EXPECT_TRUE(WaitUntil([&] { return client_.IsConnected(); }, 20s));
  // "names:" with nothing after it is a successful call with an empty list, so the new connection
  // carries requests too.
  EXPECT_EQ(Text(client_.GetActiveDownloads()), "names:");
}

}  // namespace
}  // namespace mapkeeper
