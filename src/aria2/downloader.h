// The download operations that the region manager and the API need from
// aria2, behind an interface so their tests can script aria2's answers.
// Aria2Client is the real one; its header states the errors and
// thread-safety of each.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/download_info.h"
#include "common/error.h"
#include "common/url.h"

namespace mapkeeper {

// aria2's three lists, as the three list operations below return them.
struct DownloadLists {
  Result<std::vector<DownloadInfo>> active;
  Result<std::vector<DownloadInfo>> waiting;
  Result<std::vector<DownloadInfo>> stopped;
};

// Whether aria2 is given "url" to download: an http, https or ftp URL.
inline bool IsDownloadUrl(std::string_view url) { return IsUrlOf(url, {"http", "https", "ftp"}); }

class Downloader {
 public:
  virtual ~Downloader() = default;

  // Starts downloading "url" (through "proxy" unless it is empty) into the
  // file "out" of aria2's directory (unless it is empty: then aria2 names
  // the file, after the URL or after the server's Content-Disposition);
  // returns the new download's GID.
  virtual Result<std::string> AddDownload(const std::string& url, const std::string& proxy,
                                          const std::string& out) = 0;
  // Removes the download "gid" and its result.
  virtual Status RemoveDownload(const std::string& gid) = 0;
  // Pauses and resumes the download "gid".
  virtual Status PauseDownload(const std::string& gid) = 0;
  virtual Status ResumeDownload(const std::string& gid) = 0;

  // Whether aria2 can be asked right now: connected, and responding.
  virtual bool IsConnected() const = 0;

  // The running downloads; the first 100 waiting (or paused) ones; the first
  // 100 stopped ones, oldest first.
  virtual Result<std::vector<DownloadInfo>> GetActiveDownloads() = 0;
  virtual Result<std::vector<DownloadInfo>> GetWaitingDownloads() = 0;
  virtual Result<std::vector<DownloadInfo>> GetStoppedDownloads() = 0;
  // The three lists: the active one first, and the other two only once it
  // has been obtained; when it fails, the other two carry its error.
  virtual DownloadLists GetAllDownloads() {
    Result<std::vector<DownloadInfo>> active = GetActiveDownloads();
    if (!active.ok()) return {active.error(), active.error(), active.error()};
    return {std::move(active), GetWaitingDownloads(), GetStoppedDownloads()};
  }
  // The same without blocking the caller: "done" gets the three lists once
  // they are in, on whatever thread has them. By default on the calling
  // thread, after asking as GetAllDownloads() does.
  virtual void GetAllDownloadsAsync(std::function<void(DownloadLists)> done) {
    done(GetAllDownloads());
  }

  // The download "gid" in whichever state aria2 holds it, or nothing when
  // aria2 answers that it does not know the GID.
  virtual Result<std::optional<DownloadInfo>> TellStatus(const std::string& gid) = 0;
};

}  // namespace mapkeeper
