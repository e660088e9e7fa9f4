// Control of the processes that supervisord runs, behind an interface so
// the region manager's tests can stand in for supervisord.
#pragma once

#include <string>

#include "common/error.h"

namespace mapkeeper {

class ProcessSupervisor {
 public:
  virtual ~ProcessSupervisor() = default;

  // Stops the process "name" (a failure to stop is ignored: it may not be
  // running) and starts it again; the result is that of the start.
  // Thread-safe.
  virtual Status RestartProcess(const std::string& name) = 0;
};

}  // namespace mapkeeper
