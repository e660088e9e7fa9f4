// The download endpoints of the Handler: aria2's downloads, listed,
// paused, resumed and removed through aria2 (added, and removed with their
// files, through the region list, which knows which files must stay). Path and
// method errors are plain text; body, query and aria2 errors are JSON.

#include <string>
#include <vector>

#include "api/handler.h"
#include "api/input_checks.h"
#include "api/reply.h"
#include "aria2/downloader.h"
#include "region/regions.h"

namespace mapkeeper {
namespace {

const char kActionPrefix[] = "/v1/api/downloads/";

void WriteList(JsonWriter& out, std::string_view key, const std::vector<DownloadInfo>& downloads) {
  out.Key(key).BeginArray();
  for (const DownloadInfo& d : downloads) d.WriteJson(out);
  out.EndArray();
}

// The waiting and stopped lists count as empty when aria2 cannot give them.
// The reply is written as it goes: a hundred downloads are too many to
// build as a Json value first.
Response ListReply(const DownloadLists& lists) {
  if (!lists.active.ok()) return JsonErrorReply(500, lists.active.error().message());
  const std::vector<DownloadInfo> none;
  const std::vector<DownloadInfo>& waiting = lists.waiting.ok() ? *lists.waiting : none;
  const std::vector<DownloadInfo>& stopped = lists.stopped.ok() ? *lists.stopped : none;
  // A download takes some 300 bytes, most of them its directory and path.
  JsonWriter out(320 * (lists.active->size() + waiting.size() + stopped.size()) + 64);
  out.BeginObject();
  WriteList(out, "active", *lists.active);
  WriteList(out, "stopped", stopped);
  WriteList(out, "waiting", waiting);
  out.EndObject();
  return EncodedJsonReply(200, out.Release());
}

Response AddDownload(Regions& regions, const Request& r) {
  std::string url, proxy;
  JsonFields body;
  body.Text("url", &url).Text("proxy", &proxy);
  if (!DecodeJsonBody(r.message.body(), body).ok()) {
    return JsonErrorReply(400, "Invalid request body");
  }
  if (url.empty()) return JsonErrorReply(400, "URL is required");
  if (auto fault = CheckDownloadUrl("url", url)) return JsonErrorReply(400, *fault);
  if (auto fault = CheckOptionalHttpUrl("proxy", proxy)) return JsonErrorReply(400, *fault);
  Result<std::string> gid = regions.AddDownload(url, proxy);
  if (!gid.ok()) {
    return JsonErrorReply(gid.error().Is(kErrRefused) ? 400 : 500, gid.error().message());
  }
  return JsonReply(200, SortedObject({{"gid", *gid}, {"status", "added"}}));
}

// Runs "operation" on the download "gid"; on success answers with the GID
// and "done" as its status.
Response ActOnDownload(Downloader& aria2, Status (Downloader::*operation)(const std::string&),
                       const std::string& gid, const char* done) {
  if (Status s = (aria2.*operation)(gid); !s.ok()) return JsonErrorReply(500, s.error().message());
  return JsonReply(200, SortedObject({{"gid", gid}, {"status", done}}));
}

}  // namespace

Response Handler::HandleDownloads(const Request& r) const {
  if (Accepts(r, "POST")) return AddDownload(*regions_, r);
  return MethodNotAllowed();
}

void Handler::HandleDownloadList(const Request&, Router::Reply reply) const {
  // Written on the aria2 client's thread as its last list arrives: no
  // thread waits for aria2 meanwhile.
  aria2_->GetAllDownloadsAsync(
      [reply = std::move(reply)](DownloadLists lists) { reply(ListReply(lists)); });
}

Response Handler::HandleDownloadAction(const Request& r) const {
  // "<gid>", "<gid>/pause" or "<gid>/resume"; later segments are not read.
  std::vector<std::string> segments = PathSegments(r, kActionPrefix);
  const std::string& gid = segments[0];
  if (gid.empty()) return PlainErrorReply(400, "Download GID required");
  if (auto fault = CheckText("gid", gid)) return PlainErrorReply(400, *fault);

  if (Accepts(r, "POST")) {
    if (segments.size() < 2) return PlainErrorReply(400, "Action required (pause/resume)");
    const std::string& action = segments[1];
    if (action == "pause") {
      return ActOnDownload(*aria2_, &Downloader::PauseDownload, gid, "paused");
    }
    if (action == "resume") {
      return ActOnDownload(*aria2_, &Downloader::ResumeDownload, gid, "resumed");
    }
    return PlainErrorReply(400, "Unknown action: " + action);
  }
  if (Accepts(r, "DELETE")) {
    Result<bool> delete_file = QueryFlag(r.raw_query, "delete_file");
    if (!delete_file.ok()) return JsonErrorReply(400, delete_file.error().message());
    if (!*delete_file) return ActOnDownload(*aria2_, &Downloader::RemoveDownload, gid, "removed");
    if (Status s = regions_->RemoveDownloadAndFiles(gid); !s.ok()) {
      return JsonErrorReply(s.error().Is(kErrRefused) ? 400 : 500, s.error().message());
    }
    return JsonReply(200, SortedObject({{"gid", gid}, {"status", "removed"}}));
  }
  return MethodNotAllowed();
}

}  // namespace mapkeeper
