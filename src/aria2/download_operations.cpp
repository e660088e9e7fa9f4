// The typed download operations of the Aria2Client, each one or a few calls.

#include "aria2/aria2_client.h"

#include <future>

namespace mapkeeper {
namespace {

Error InvalidResponse(const Error& cause) { return Error::Wrap("invalid response: ", cause); }

Status WithoutResult(const Result<RpcResult>& reply) {
  if (!reply.ok()) return reply.error();
  return {};
}

// One parameter list holding only "gid".
Json GidParams(const std::string& gid) { return Json::array({gid}); }

// The parameters of the waiting and stopped lists: from the first, 100.
Json FirstHundred() { return Json::array({0, 100}); }

using List = std::vector<DownloadInfo>;

// The list of downloads in a reply, names left empty.
Result<List> DownloadsIn(const Result<RpcResult>& reply) {
  if (!reply.ok()) return reply.error();
  Result<List> downloads = reply->ReadDownloads();
  if (!downloads.ok()) return InvalidResponse(downloads.error());
  return downloads;
}

// The list with names filled from each download's first file.
Result<List> WithNames(Result<List> downloads) {
  if (downloads.ok()) {
    for (DownloadInfo& d : *downloads) d.FillNameFromFirstFile();
  }
  return downloads;
}

// The three lists while they are being gathered.
struct ListsInProgress {
  DownloadLists lists{List(), List(), List()};
  int replies_due = 2;  // the waiting and the stopped list
  std::function<void(DownloadLists)> done;

  // Records the waiting or the stopped list; the last to come completes
  // the three.
  void Record(Result<List> DownloadLists::*which, Result<List> list) {
    lists.*which = std::move(list);
    if (--replies_due == 0) done(std::move(lists));
  }
};

}  // namespace

Result<std::string> Aria2Client::AddDownload(const std::string& url, const std::string& proxy,
                                             const std::string& out) {
  Json options = Json::object();
  if (!proxy.empty()) options["all-proxy"] = proxy;
  if (!out.empty()) options["out"] = out;
  Json params = Json::array({Json::array({url})});
  if (!options.empty()) params.push_back(std::move(options));
  Result<RpcResult> reply = call("aria2.addUri", std::move(params));
  if (!reply.ok()) return reply.error();
  Result<std::string> gid = reply->ReadGid();
  if (!gid.ok()) return InvalidResponse(gid.error());
  return gid;
}

Result<std::vector<DownloadInfo>> Aria2Client::GetActiveDownloads() {
  return WithNames(DownloadsIn(call("aria2.tellActive", Json::array())));
}

Result<std::vector<DownloadInfo>> Aria2Client::GetWaitingDownloads() {
  return DownloadsIn(call("aria2.tellWaiting", FirstHundred()));
}

Result<std::vector<DownloadInfo>> Aria2Client::GetStoppedDownloads() {
  return DownloadsIn(call("aria2.tellStopped", FirstHundred()));
}

DownloadLists Aria2Client::GetAllDownloads() {
  std::promise<DownloadLists> outcome;
  std::future<DownloadLists> lists = outcome.get_future();
  GetAllDownloadsAsync([&outcome](DownloadLists l) { outcome.set_value(std::move(l)); });
  return lists.get();
}

void Aria2Client::GetAllDownloadsAsync(std::function<void(DownloadLists)> done) {
  // Each step runs on the client's thread as the reply before it arrives.
  auto progress = std::make_shared<ListsInProgress>();
  progress->done = std::move(done);
  auto on_active = [this, progress](Result<RpcResult> reply) {
    Result<List> active = WithNames(DownloadsIn(reply));
    if (!active.ok()) return progress->done({active.error(), active.error(), active.error()});
    progress->lists.active = std::move(active);
    startCalls({{"aria2.tellWaiting", FirstHundred()}, {"aria2.tellStopped", FirstHundred()}},
               {[progress](Result<RpcResult> r) {
                  progress->Record(&DownloadLists::waiting, DownloadsIn(r));
                },
                [progress](Result<RpcResult> r) {
                  progress->Record(&DownloadLists::stopped, DownloadsIn(r));
                }});
  };
  startCalls({{"aria2.tellActive", Json::array()}}, {on_active});
}

Result<std::optional<DownloadInfo>> Aria2Client::TellStatus(const std::string& gid) {
  Result<RpcResult> reply = call("aria2.tellStatus", GidParams(gid));
  if (!reply.ok()) {
    // aria2's one way of saying that it holds no such download (code 1).
    if (reply.error().message() == "RPC error 1: GID " + gid + " is not found") {
      return std::optional<DownloadInfo>();
    }
    return reply.error();
  }
  Result<DownloadInfo> d = reply->ReadDownload();
  if (!d.ok()) return InvalidResponse(d.error());
  return std::optional<DownloadInfo>(std::move(d.value()));
}

Status Aria2Client::PauseDownload(const std::string& gid) {
  return WithoutResult(call("aria2.pause", GidParams(gid)));
}

Status Aria2Client::ResumeDownload(const std::string& gid) {
  return WithoutResult(call("aria2.unpause", GidParams(gid)));
}

Status Aria2Client::RemoveDownload(const std::string& gid) {
  // A download aria2 still holds is removed gracefully, else forcibly, and
  // its result cleared where aria2 allows (a waiting one leaves none).
  for (const char* method : {"aria2.remove", "aria2.forceRemove"}) {
    if (call(method, GidParams(gid)).ok()) {
      (void)call("aria2.removeDownloadResult", GidParams(gid));
      return {};
    }
  }
  // A stopped download only has its result to clear.
  return WithoutResult(call("aria2.removeDownloadResult", GidParams(gid)));
}

}  // namespace mapkeeper
