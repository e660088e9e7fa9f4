// Child processes for tests: the service binary and real peers (aria2c,
// apache2). A child is stopped only through its own PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mapkeeper::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    // Environment changes on top of this process's environment: a value
    // sets the variable, std::nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    // Without root's power to read and write any file, so that file
    // permissions bind the child whichever user runs the test.
    bool without_file_access_override = false;
  };

  // Starts the child; throws std::runtime_error when it cannot be started,
  // a program missing from PATH included (see RequireProgram).
  explicit ChildProcess(const Options& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child (SIGKILL) if it is still running and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Sends "signal" to the child, if it has not been reaped yet.
  void Signal(int signal);
  // Waits up to "timeout" for the child to end; returns its exit status
  // (128 + signal number when killed), or std::nullopt if still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits up to "timeout" until the child itself listens on
  // 127.0.0.1:"port" (another process listening there does not count);
  // false if it ended (or never listened) instead.
  bool WaitUntilListening(int port, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Throws std::runtime_error unless "program" (a name, looked up in PATH)
// can be run; the message names the Debian package scripts/install-deps.sh
// installs it from, so that a missing install step shows as such instead
// of as a failed assertion far away. ChildProcess checks its argv[0].
void RequireProgram(const std::string& program);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls until a TCP connection to 127.0.0.1:"port" succeeds; false after
// "timeout".
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Polls "condition" every 10 ms until it holds; false after "timeout".
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout);

// The whole content of "path", or "" if it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace mapkeeper::testing

#include <thread>

template <typename Condition>
bool mapkeeper::testing::WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
