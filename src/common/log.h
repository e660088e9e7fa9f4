// The process-wide log. Each line is the local date and time followed by the
// message ("2026/12/15 09:30:00 Manager starting on :8080") and goes to
// standard error as one write. There are no levels. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mapkeeper {

// Writes one line holding "message".
void Log(std::string_view message);

// Writes one line holding "message" and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);

// Sends every later line (the time stamp and message, without the line
// feed) to "sink" instead of standard error; an empty function restores
// standard error. Lets tests read what a component logged.
void SetLogSink(std::function<void(const std::string& line)> sink);

}  // namespace mapkeeper
