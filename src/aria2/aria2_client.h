// The system's link to the aria2 download daemon: a JSON-RPC 2.0 client over
// one WebSocket connection to aria2's RPC endpoint ("ws://host:6800/jsonrpc"
// or a "wss" URL), shared by any number of concurrent callers.
//
// A connection task, on a thread the client owns, dials the endpoint as
// soon as the client is built, reads every incoming message and hands each
// reply to the call waiting for it, matched by id rather than by order.
// When the connection breaks, every waiting call fails at once with "RPC
// error -1: connection lost" and the task dials again after the redial
// delay, for the life of the client. Without a connection a call fails at
// once with "not connected to aria2". A call waits at most the call time-out
// once its request has been written, and writing it at most the write
// time-out (after which the connection is given up). Nothing is retried.
//
// An aria2 that keeps its connection open but says nothing (stopped, or
// stuck on a slow disk) is noticed within the silence time-out: when a
// written call has heard nothing at all from aria2 for that long, every
// waiting call fails with "aria2 is not responding (nothing received for
// 4s)", later calls fail with it at once, and the client counts as not
// connected, until any message from aria2 (such as a late reply) arrives.
// So no caller waits out the call time-out on a hung daemon.
//
// The connection task logs exactly these lines, and never the secret:
//   "aria2 connection failed: dial failed: <cause>, retrying in 5s..."
//   "aria2 read error: <cause>" (the connection is given up)
//   "aria2: failed to parse message: <cause>" (the connection stays)
//   "aria2: received message with no pending caller (id=<id>)" (a
//   notification, or a reply that came after its call timed out)
//   "aria2 is not responding (nothing received for 4s); calls fail until
//   it answers", then "aria2 is responding again"
//
// Errors of the operations below, besides those named with each:
//   "not connected to aria2", "write failed: <cause>",
//   "RPC error <code>: <aria2's message>", "aria2 RPC call timed out after 30s",
//   "aria2 is not responding (nothing received for 4s)".
//
// Thread-safety: every public operation may be called from any thread at
// any time, including while the caller holds locks of its own (a region
// manager's, say): the client's locks are leaves, never held while writing,
// waiting or calling out. Operations block the calling thread; they must
// not be called from the client's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/download_info.h"
#include "aria2/downloader.h"
#include "aria2/rpc_message.h"
#include "aria2/ws_connection.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"

namespace mapkeeper {

struct Aria2Timeouts {
  // Longest wait for a reply, counted from the end of the request's write.
  std::chrono::milliseconds call = std::chrono::seconds(30);
  // Pause before dialing again after a failed dial or a lost connection.
  std::chrono::milliseconds redial = std::chrono::seconds(5);
  // Bounds the whole opening handshake: lookup, TCP, TLS and upgrade.
  std::chrono::milliseconds handshake = std::chrono::seconds(5);
  // Longest write of one request to a peer that has stopped reading.
  std::chrono::milliseconds write = std::chrono::seconds(30);
  // Longest time a written call waits with nothing at all received from
  // aria2 before aria2 counts as not responding. aria2 answers within
  // milliseconds, except that it holds its answer to a wrong secret back
  // for up to 2 s (and nothing else on that connection meanwhile), which
  // must still arrive as "Unauthorized".
  std::chrono::milliseconds silence = std::chrono::seconds(4);
};

class Aria2Client final : public Downloader {
 public:
  // Starts the connection task and returns at once. "rpc_url" is a ws or
  // wss URL; a malformed one shows as failed dials. An empty "secret" sends
  // no token.
  Aria2Client(std::string rpc_url, std::string secret, Aria2Timeouts timeouts = {});
  Aria2Client(const Aria2Client&) = delete;
  Aria2Client& operator=(const Aria2Client&) = delete;
  // Stops the connection task. REQUIRES: no operation in progress.
  ~Aria2Client();

  // Whether the connection task holds an open connection right now, to an
  // aria2 that is responding.
  bool IsConnected() const override EXCLUDES(mu_);

  // Asks aria2 to download "url", through "proxy" unless it is empty
  // (aria2's "all-proxy" option), into the file "out" unless it is empty
  // (aria2's "out" option, which a server's Content-Disposition does not
  // override); no other option is sent. Returns the new download's GID;
  // "invalid response: <cause>" if aria2's result is not one.
  Result<std::string> AddDownload(const std::string& url, const std::string& proxy,
                                  const std::string& out) override;

  // The downloads aria2 is running, with names filled from their first
  // file. "invalid response: <cause>" if aria2's result is not a list of
  // downloads.
  Result<std::vector<DownloadInfo>> GetActiveDownloads() override;
  // The first 100 waiting (or paused) downloads, and the first 100 stopped
  // ones (oldest first), names left empty. Errors as GetActiveDownloads.
  Result<std::vector<DownloadInfo>> GetWaitingDownloads() override;
  Result<std::vector<DownloadInfo>> GetStoppedDownloads() override;
  // The three lists above as Downloader::GetAllDownloads() gives them; the
  // waiting and stopped lists are asked for together, so that aria2 works
  // on the second while the first is being read.
  DownloadLists GetAllDownloads() override;
  // The same without blocking: "done" gets the three lists on the client's
  // thread (or at once on the calling thread when not connected), so it
  // must not call the blocking operations. May be called from any thread.
  void GetAllDownloadsAsync(std::function<void(DownloadLists)> done) override;

  // One "aria2.tellStatus" call: the download in whatever state aria2 holds
  // it (names left empty), or nothing when aria2 answers "GID <gid> is not
  // found". "invalid response: <cause>" if the result is not a download.
  Result<std::optional<DownloadInfo>> TellStatus(const std::string& gid) override;

  // One call each ("aria2.pause", "aria2.unpause"); aria2's result is not
  // read.
  Status PauseDownload(const std::string& gid) override;
  Status ResumeDownload(const std::string& gid) override;

  // Removes a download that aria2 still holds (gracefully, else forcibly)
  // and clears its result where aria2 allows; for a stopped download only
  // clears the result. Fails only when nothing applied: with the error of
  // clearing the result (aria2's "GID ... is not found" for an unknown GID).
  Status RemoveDownload(const std::string& gid) override;

 private:
  struct Loop;  // the connection task's thread and I/O objects, and the waiting calls

  // What to ask aria2: the method, and the caller's parameters (a JSON
  // array, sent after the secret token).
  struct CallRequest {
    std::string method;
    Json params;
  };
  // Receives the outcome of one call: the reply's "result" (empty when the
  // reply has none) or one of the errors listed above.
  using ReplyHandler = std::function<void(Result<RpcResult>)>;

  // Sends one request and waits for its outcome.
  Result<RpcResult> call(std::string method, Json params);
  // Sends the requests together, one message each, and calls each handler
  // exactly once with the outcome of its request: on the client's thread,
  // or at once on the calling thread with "not connected to aria2".
  void startCalls(std::vector<CallRequest> requests, std::vector<ReplyHandler> handlers)
      EXCLUDES(mu_);

  // The calls; these run on the client's thread only. A call waits in the
  // loop's "pending" from before its request is written until whoever
  // takes it out (its reply, its time-out, a failed write or a lost
  // connection) hands it its outcome, so each handler runs once.
  void writeCalls(const std::shared_ptr<WsConnection>& conn, int64_t first_id,
                  std::vector<std::string> messages, std::vector<ReplyHandler> handlers);
  void onCallsWritten(int64_t first_id, size_t count, const Status& written);
  // Fails every written call whose time is up, at "at" or after.
  void watchCalls(std::chrono::steady_clock::time_point at);
  void expireCalls();
  // Fails every waiting call, and later ones until aria2 is heard from.
  void giveUpOnSilence();
  std::optional<ReplyHandler> takePending(int64_t id);

  // The connection task; these run on the client's thread only.
  void connectLoop();
  void onDialed(Result<std::shared_ptr<WsConnection>> conn);
  void readLoop(std::shared_ptr<WsConnection> conn);
  void dispatch(std::string_view message);
  void onConnectionLost(const std::shared_ptr<WsConnection>& conn, const Error& cause);
  void failAllPending(const Error& cause);
  void redialLater();
  void setConnection(std::shared_ptr<WsConnection> conn) EXCLUDES(mu_);
  // Records whether aria2 is responding; returns what was recorded before.
  bool setResponding(bool responding) EXCLUDES(mu_);
  Error notResponding() const;

  // Constant after construction.
  const Result<WsUrl> url_;
  const std::string secret_;
  const Aria2Timeouts timeouts_;

  mutable Mutex mu_;
  std::shared_ptr<WsConnection> conn_ GUARDED_BY(mu_);  // null while not connected
  bool responding_ GUARDED_BY(mu_) = true;              // false from a silence until aria2 is heard
  int64_t call_id_ GUARDED_BY(mu_) = 0;                 // the last id handed out

  std::unique_ptr<Loop> loop_;  // last: its thread uses everything above
};

}  // namespace mapkeeper
