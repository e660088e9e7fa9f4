#include "common/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/time_text.h"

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

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatNow("%Y/%m/%d %H:%M:%S ", Zone::kLocal);
  line += message;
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

}  // namespace mapkeeper
