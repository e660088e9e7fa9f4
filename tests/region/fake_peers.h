// In-process stand-ins for aria2 and supervisord, for the region manager's
// unit tests: the test sets what they answer and reads what they were asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aria2/downloader.h"
#include "supervisord/process_supervisor.h"

namespace mapkeeper::testing {

// aria2 with scripted lists. Added downloads get the GIDs "gid1", "gid2"...
class FakeDownloader final : public Downloader {
 public:
  using List = Result<std::vector<DownloadInfo>>;

  Result<std::string> AddDownload(const std::string& url, const std::string& proxy) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (add_error) return *add_error;
    added.push_back({url, proxy});
    return "gid" + std::to_string(added.size());
  }
  Status RemoveDownload(const std::string& gid) override {
    std::lock_guard<std::mutex> lock(mu_);
    removed.push_back(gid);
    return Error::New("RPC error 1: GID " + gid + " is not found");
  }
  List GetActiveDownloads() override { return Count("active", active); }
  List GetWaitingDownloads() override { return Count("waiting", waiting); }
  List GetStoppedDownloads() override { return Count("stopped", stopped); }
  Result<std::optional<DownloadInfo>> TellStatus(const std::string& gid) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls["tellStatus"];
    if (tell_error) return *tell_error;
    auto it = known.find(gid);
    if (it == known.end()) return std::optional<DownloadInfo>();
    return std::optional<DownloadInfo>(it->second);
  }

  // Forgets everything scripted and recorded.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    active = waiting = stopped = std::vector<DownloadInfo>{};
    known.clear();
    add_error.reset();
    tell_error.reset();
    added.clear();
    removed.clear();
    calls.clear();
  }

  // What the lists hold; set before the manager reads them.
  List active = std::vector<DownloadInfo>{};
  List waiting = std::vector<DownloadInfo>{};
  List stopped = std::vector<DownloadInfo>{};
  std::map<std::string, DownloadInfo> known;  // answered by TellStatus
  std::optional<Error> add_error;
  std::optional<Error> tell_error;

  std::vector<std::pair<std::string, std::string>> added;  // url, proxy
  std::vector<std::string> removed;
  std::map<std::string, int> calls;

 private:
  List Count(const std::string& name, const List& list) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls[name];
    return list;
  }
  std::mutex mu_;
};

// supervisord that records restarts and answers with "result".
class FakeSupervisor final : public ProcessSupervisor {
 public:
  Status RestartProcess(const std::string& name) override {
    restarted.push_back(name);
    return result;
  }
  Status result;
  std::vector<std::string> restarted;
};

// One download as aria2 lists it.
inline DownloadInfo Download(std::string gid, std::string status, std::string completed = "0",
                             std::string total = "0") {
  DownloadInfo d;
  d.gid = std::move(gid);
  d.status = std::move(status);
  d.completed_length = std::move(completed);
  d.total_length = std::move(total);
  return d;
}

}  // namespace mapkeeper::testing
