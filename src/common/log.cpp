#include "common/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/time_text.h"
#include "common/utf8.h"

namespace mapkeeper {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;  // guarded by SinkMutex()
  return sink;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // nowhere left to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Appends "message" to "line", cut to kMaxLogMessage bytes with a note of
// what was dropped; a line of text stays valid text.
void AppendCut(std::string_view message, std::string* line) {
  std::string_view kept = Utf8Prefix(message, kMaxLogMessage);
  *line += kept;
  if (kept.size() < message.size()) {
    *line += "... [" + std::to_string(message.size() - kept.size()) + " bytes dropped]";
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatNow("%Y/%m/%d %H:%M:%S ", Zone::kLocal);
  AppendCut(message, &line);
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void LogFatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void SetLogSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

LogRateLimiter::LogRateLimiter(std::chrono::steady_clock::duration interval)
    : interval_(interval) {}

uint64_t LogRateLimiter::Count(std::chrono::steady_clock::time_point now) {
  MutexLock lock(&mu_);
  ++held_back_;
  return TakeIfDue(now);
}

uint64_t LogRateLimiter::Flush(std::chrono::steady_clock::time_point now) {
  MutexLock lock(&mu_);
  return TakeIfDue(now);
}

bool LogRateLimiter::holding() const {
  MutexLock lock(&mu_);
  return held_back_ > 0;
}

uint64_t LogRateLimiter::TakeIfDue(std::chrono::steady_clock::time_point now) {
  if (held_back_ == 0 || (last_line_ && now - *last_line_ < interval_)) return 0;
  last_line_ = now;
  uint64_t events = held_back_;
  held_back_ = 0;
  return events;
}

}  // namespace mapkeeper
