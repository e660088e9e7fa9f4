// Runs tasks that may block for a long time (a call to aria2 may wait 30 s)
// on threads of their own, so one slow task never delays another. A task
// goes to an idle thread if there is one; otherwise a new thread is started,
// up to "max_threads", beyond which tasks queue. Threads idle for longer
// than "idle_timeout" end.
//
// Thread-safe. The destructor waits for queued and running tasks to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mapkeeper {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Submit(std::function<void()> task);

 private:
  void Work();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_: live workers
  size_t idle_ = 0;                          // guarded by mu_: workers waiting for a task
  bool stopping_ = false;                    // guarded by mu_
  std::condition_variable all_done_;
};

}  // namespace mapkeeper
