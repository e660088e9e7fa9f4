// Control of the processes that supervisord runs, behind an interface so
// the region manager's tests can stand in for supervisord.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mapkeeper {

// A process's state, as supervisord tells it.
enum class ProcessState {
  kStopped,
  kStarting,
  kRunning,
  kBackoff,  // it ended too soon after a start; supervisord starts it again
  kStopping,
  kExited,
  kFatal,  // it could not be started, supervisord has given up
  kUnknown,
};

// supervisord's name of "state": "STOPPED", "STARTING", "RUNNING",
// "BACKOFF", "STOPPING", "EXITED", "FATAL" or "UNKNOWN".
std::string_view ProcessStateName(ProcessState state);
// The state supervisord names "name"; kUnknown for any other text.
ProcessState ParseProcessState(std::string_view name);

class ProcessSupervisor {
 public:
  virtual ~ProcessSupervisor() = default;

  // The state of the process "name". Thread-safe.
  virtual Result<ProcessState> GetProcessState(const std::string& name) = 0;

  // Starts the process "name"; fails when it runs already or ends before
  // it counts as started. Thread-safe.
  virtual Status StartProcess(const std::string& name) = 0;

  // Stops the process "name" when it runs (or is being stopped) and starts
  // it again, so that no call sent before, not even one given up on, acts
  // after the start; the result is that of the start, or why none was
  // sent. Thread-safe.
  virtual Status RestartProcess(const std::string& name) = 0;
};

}  // namespace mapkeeper
