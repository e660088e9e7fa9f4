// The typed download operations of the Aria2Client, each one or a few calls.

#include "aria2/aria2_client.h"

namespace mapkeeper {
namespace {

Error InvalidResponse(const Error& cause) { return Error::Wrap("invalid response: ", cause); }

Status WithoutResult(const Result<std::string>& reply) {
  if (!reply.ok()) return reply.error();
  return {};
}

// One parameter list holding only "gid".
Json GidParams(const std::string& gid) { return Json::array({gid}); }

}  // namespace

Result<std::string> Aria2Client::AddDownload(const std::string& url, const std::string& proxy) {
  Json params = Json::array({Json::array({url})});
  if (!proxy.empty()) params.push_back(Json::object({{"all-proxy", proxy}}));
  Result<std::string> raw = call("aria2.addUri", std::move(params));
  if (!raw.ok()) return raw.error();
  Result<Json> gid = ParseJson(*raw);
  if (!gid.ok()) return InvalidResponse(gid.error());
  if (!gid->is_string()) {
    return InvalidResponse(
        Error::New("cannot read " + std::string(gid->type_name()) + " as a GID"));
  }
  return gid->get<std::string>();
}

Result<std::vector<DownloadInfo>> Aria2Client::GetActiveDownloads() {
  return getDownloadList("aria2.tellActive", Json::array());
}

Result<std::vector<DownloadInfo>> Aria2Client::GetWaitingDownloads() {
  return fetchDownloads("aria2.tellWaiting", Json::array({0, 100}));
}

Result<std::vector<DownloadInfo>> Aria2Client::GetStoppedDownloads() {
  return fetchDownloads("aria2.tellStopped", Json::array({0, 100}));
}

Result<std::optional<DownloadInfo>> Aria2Client::TellStatus(const std::string& gid) {
  Result<std::string> raw = call("aria2.tellStatus", GidParams(gid));
  if (!raw.ok()) {
    // aria2's one way of saying that it holds no such download (code 1).
    if (raw.error().message() == "RPC error 1: GID " + gid + " is not found") {
      return std::optional<DownloadInfo>();
    }
    return raw.error();
  }
  Result<Json> status = ParseJson(*raw);
  if (!status.ok()) return InvalidResponse(status.error());
  Result<DownloadInfo> d = DownloadInfo::FromJson(*status);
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

Result<std::vector<DownloadInfo>> Aria2Client::fetchDownloads(std::string_view method,
                                                              Json params) {
  Result<std::string> raw = call(method, std::move(params));
  if (!raw.ok()) return raw.error();
  Result<Json> list = ParseJson(*raw);
  if (!list.ok()) return InvalidResponse(list.error());
  if (!list->is_array()) {
    return InvalidResponse(
        Error::New("cannot read " + std::string(list->type_name()) + " as a list of downloads"));
  }
  std::vector<DownloadInfo> downloads;
  for (const Json& entry : *list) {
    Result<DownloadInfo> d = DownloadInfo::FromJson(entry);
    if (!d.ok()) return InvalidResponse(d.error());
    downloads.push_back(std::move(d.value()));
  }
  return downloads;
}

Result<std::vector<DownloadInfo>> Aria2Client::getDownloadList(std::string_view method,
                                                               Json params) {
  Result<std::vector<DownloadInfo>> downloads = fetchDownloads(method, std::move(params));
  if (!downloads.ok()) return downloads;
  for (DownloadInfo& d : *downloads) d.FillNameFromFirstFile();
  return downloads;
}

}  // namespace mapkeeper
