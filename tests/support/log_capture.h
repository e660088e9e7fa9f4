// Collects what the process logs, for as long as the object lives; the log
// goes back to standard error afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/process.h"

namespace mapkeeper::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(line.substr(kStampLength));
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { SetLogSink(nullptr); }

  // The messages logged so far, without their time stamps.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

  // Forgets the messages logged so far.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
  }

  // Waits until a message satisfying "match" has been logged.
  template <typename Match>
  bool WaitFor(Match match, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil(
        [&] {
          std::vector<std::string> all = messages();
          return std::any_of(all.begin(), all.end(), match);
        },
        timeout);
  }

  // Waits until "message" itself has been logged.
  bool WaitForMessage(const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitFor([&](const std::string& m) { return m == message; }, timeout);
  }

 private:
  static constexpr size_t kStampLength = sizeof("2006/01/02 15:04:05 ") - 1;

  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace mapkeeper::testing
