// In-process stand-ins for aria2 and supervisord, for the unit tests of the
// region manager and of the API handler: the test sets what they answer and
// reads what they were asked.
#pragma once

#include <chrono>
#include <condition_variable>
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

  Result<std::string> AddDownload(const std::string& url, const std::string& proxy,
                                  const std::string& out) override {
    std::unique_lock<std::mutex> lock(mu_);
    WaitWhileHeld(lock, hold_adds_);
    if (add_error) return *add_error;
    added.push_back({url, proxy});
    outs.push_back(out);
    return "gid" + std::to_string(added.size());
  }
  Status RemoveDownload(const std::string& gid) override { return Act("remove", gid); }
  Status PauseDownload(const std::string& gid) override { return Act("pause", gid); }
  Status ResumeDownload(const std::string& gid) override { return Act("resume", gid); }
  bool IsConnected() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return connected;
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

  // While held, the list calls (or the adds) wait, as they do on an aria2
  // that accepts a request and never answers, until released.
  void HoldLists(bool held) { Hold(hold_lists_, held); }
  void HoldAdds(bool held) { Hold(hold_adds_, held); }
  // Waits until "n" calls wait on a hold.
  bool WaitForParked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return parked_ >= n; });
  }
  int parked() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_;
  }

  // Forgets everything scripted and recorded.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    active = waiting = stopped = std::vector<DownloadInfo>{};
    known.clear();
    add_error.reset();
    tell_error.reset();
    action_error.reset();
    added.clear();
    outs.clear();
    acted.clear();
    calls.clear();
  }

  // What the lists hold; set before the manager reads them.
  List active = std::vector<DownloadInfo>{};
  List waiting = std::vector<DownloadInfo>{};
  List stopped = std::vector<DownloadInfo>{};
  std::map<std::string, DownloadInfo> known;  // answered by TellStatus
  std::optional<Error> add_error;
  std::optional<Error> tell_error;
  std::optional<Error> action_error;  // the answer to every remove, pause and resume
  bool connected = true;

  std::vector<std::pair<std::string, std::string>> added;  // url, proxy
  std::vector<std::string> outs;                           // the file name of each added
  std::vector<std::string> acted;                          // "remove gid", "pause gid"...
  std::map<std::string, int> calls;

 private:
  Status Act(const std::string& action, const std::string& gid) {
    std::lock_guard<std::mutex> lock(mu_);
    acted.push_back(action + " " + gid);
    if (action_error) return *action_error;
    return {};
  }
  List Count(const std::string& name, const List& list) {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls[name];
    WaitWhileHeld(lock, hold_lists_);
    return list;
  }
  void Hold(bool& hold, bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    hold = held;
    changed_.notify_all();
  }
  void WaitWhileHeld(std::unique_lock<std::mutex>& lock, const bool& hold) {
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold; });
    --parked_;
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool hold_lists_ = false;  // guarded by mu_
  bool hold_adds_ = false;   // guarded by mu_
  int parked_ = 0;           // guarded by mu_: calls waiting on a hold
};

// supervisord that records restarts and starts and answers with "result";
// restarts come from the manager's own thread. While held, a restart waits
// (as a hung supervisord keeps it waiting) until released. The process's
// state is "state" (RUNNING at first), or the error "state_error" when set.
class FakeSupervisor final : public ProcessSupervisor {
 public:
  Result<ProcessState> GetProcessState(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_error_) return *state_error_;
    return state_;
  }
  Status StartProcess(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    started_.push_back(name);
    return result_;
  }
  void SetState(ProcessState state, std::optional<Error> error = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = state;
    state_error_ = std::move(error);
  }
  std::vector<std::string> started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  Status RestartProcess(const std::string& name) override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !held_; });
    restarted_.push_back(name);
    changed_.notify_all();
    return result_;
  }
  void SetResult(Status result) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(result);
  }
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  std::vector<std::string> restarted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return restarted_;
  }
  // Waits until "n" restarts have been made.
  bool WaitForRestarts(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return restarted_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Status result_;                       // guarded by mu_
  bool held_ = false;                   // guarded by mu_
  std::vector<std::string> restarted_;  // guarded by mu_
  std::vector<std::string> started_;    // guarded by mu_
  ProcessState state_ = ProcessState::kRunning;  // guarded by mu_
  std::optional<Error> state_error_;             // guarded by mu_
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
