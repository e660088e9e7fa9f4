// The process-wide log. Each line is the local date and time followed by the
// message ("2026/12/15 09:30:00 Manager starting on :8080") and goes to
// standard error as one write. A message longer than kMaxLogMessage bytes is
// cut there (back to the start of a UTF-8 character) and ends with a note
// of what was dropped: "... [1234 bytes dropped]"; no outside text quoted
// in a message can make one line huge. There are no levels. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace mapkeeper {

constexpr size_t kMaxLogMessage = 8 << 10;

// Writes one line holding "message".
void Log(std::string_view message);

// Writes one line holding "message" and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);

// Sends every later line (the time stamp and message, without the line
// feed) to "sink" instead of standard error; an empty function restores
// standard error. Lets tests read what a component logged.
void SetLogSink(std::function<void(const std::string& line)> sink);

// Holds back the lines of an event that may repeat many times a second (a
// refused connection, a failed login) to one per "interval", each counting
// the events since the line before. Events held back at the end of a burst
// are told by a Flush() once "interval" has passed. Thread-safe.
class LogRateLimiter {
 public:
  explicit LogRateLimiter(std::chrono::steady_clock::duration interval);
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  std::chrono::steady_clock::duration interval() const { return interval_; }

  // Counts one event, which happened at "now". Returns the number of events
  // to tell in a line now, those held back and this one, or 0 when the last
  // line is less than "interval" old (the event is then held back).
  uint64_t Count(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
      EXCLUDES(mu_);

  // The number of events held back, to tell in a line now, or 0 when none
  // is or the last line is less than "interval" old.
  uint64_t Flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
      EXCLUDES(mu_);

  // Whether events are held back, waiting for a Flush() or a Count().
  bool holding() const EXCLUDES(mu_);

 private:
  uint64_t TakeIfDue(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const std::chrono::steady_clock::duration interval_;

  mutable Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_line_ GUARDED_BY(mu_);
  uint64_t held_back_ GUARDED_BY(mu_) = 0;
};

}  // namespace mapkeeper
