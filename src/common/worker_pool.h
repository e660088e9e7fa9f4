// Runs tasks that may block for a long time (a call to aria2 may wait 30 s)
// on threads of their own, so one slow task never delays another. A task
// goes to an idle thread if there is one; otherwise a new thread is started,
// up to "max_threads", beyond which tasks queue. Threads idle for longer
// than "idle_timeout" end.
//
// Thread-safe. The destructor waits for queued and running tasks to finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace mapkeeper {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Submit(std::function<void()> task) EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // Waits up to idle_timeout_ for a task or the end; false when none came.
  bool WaitForTask() REQUIRES(mu_);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  Mutex mu_;
  CondVar wake_{&mu_};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;  // live workers
  size_t idle_ GUARDED_BY(mu_) = 0;     // workers waiting for a task
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar all_done_{&mu_};
};

}  // namespace mapkeeper
