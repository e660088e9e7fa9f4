#include "supervisord/process_supervisor.h"

#include <utility>

namespace mapkeeper {
namespace {

constexpr std::pair<ProcessState, std::string_view> kStateNames[] = {
    {ProcessState::kStopped, "STOPPED"},   {ProcessState::kStarting, "STARTING"},
    {ProcessState::kRunning, "RUNNING"},   {ProcessState::kBackoff, "BACKOFF"},
    {ProcessState::kStopping, "STOPPING"}, {ProcessState::kExited, "EXITED"},
    {ProcessState::kFatal, "FATAL"},       {ProcessState::kUnknown, "UNKNOWN"},
};

}  // namespace

std::string_view ProcessStateName(ProcessState state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "UNKNOWN";
}

ProcessState ParseProcessState(std::string_view name) {
  for (const auto& [s, text] : kStateNames) {
    if (text == name) return s;
  }
  return ProcessState::kUnknown;
}

}  // namespace mapkeeper
