/*
 * Runs a real supervisord on a free loopback port, with a generated configuration that holds one
 * program, the dispatcher. Everything it writes lands in a scratch directory, and the other
 * methods learn its state from there: the log tells how often the dispatcher started, and
 * dispatcher.pid which process it is. Signals go to supervisord through its ChildProcess.
 */
#include "support/supervisord_daemon.h"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace mapkeeper::testing {
namespace {

// "text" with every byte but letters, digits and "-._~" percent-encoded, as
// the user information of a URL needs.
std::string PercentEncode(std::string_view text) {
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, and %02X would
  // print a sign-extended one with too many digits. So "p@s" becomes "p%40s", and byte 0xE9
  // becomes "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// Counts matches that do not overlap, since each search resumes after the previous match. "needle"
// must not be empty, or the search would never advance.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

SupervisordDaemon::SupervisordDaemon(Options options) : options_(std::move(options)) {
  const int kAttempts = 3;  // another process may take the free port first
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port_ = FreePort();
    if (Start()) return;
  }
  throw std::runtime_error("supervisord did not start listening:\n" + Log() +
                           ReadWholeFile(dir_.Join("supervisord.out")));
}

SupervisordDaemon::~SupervisordDaemon() {
  // SIGTERM makes supervisord stop the dispatcher before it exits; a SIGKILL
  // would leave the dispatcher's sleep running.
  process_->Signal(SIGTERM);
  if (process_->Wait(std::chrono::seconds(20))) return;
  if (std::optional<pid_t> pid = DispatcherPid()) kill(*pid, SIGKILL);
  // ~ChildProcess kills supervisord itself.
}

std::string SupervisordDaemon::url() const {
  // Start writes no credentials into the configuration for an empty user name, so the URL carries
  // none either.
  if (options_.username.empty()) return url_without_credentials();
  return "http://" + PercentEncode(options_.username) + ":" + PercentEncode(options_.password) +
         "@127.0.0.1:" + std::to_string(port_) + "/RPC2";
}

std::string SupervisordDaemon::url_without_credentials() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2";
}

// Reads "4321\n" as 4321, as std::stol stops at the newline. A file not written yet reads as "",
// which makes std::stol throw and gives std::nullopt. A custom dispatcher_script has to write the
// file itself for this to find a process.
std::optional<pid_t> SupervisordDaemon::DispatcherPid() const {
  std::string text = ReadWholeFile(dir_.Join("dispatcher.pid"));
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int SupervisordDaemon::DispatcherRunningCount() const {
  return static_cast<int>(CountOccurrences(Log(), "dispatcher entered RUNNING state"));
}

// "count" is a total over the whole log, not a number of further starts: to wait for the first
// restart after one start, pass 2.
bool SupervisordDaemon::WaitForDispatcherRunning(int count,
                                                 std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return DispatcherRunningCount() >= count; }, timeout);
}

// Stops supervisord alone; the dispatcher is a separate process and runs on. A stopped process
// acts on SIGTERM only once continued, so without a Thaw the destructor waits out its 20 s and
// falls back to SIGKILL.
void SupervisordDaemon::Freeze() { process_->Signal(SIGSTOP); }

void SupervisordDaemon::Thaw() { process_->Signal(SIGCONT); }

std::string SupervisordDaemon::Log() const { return ReadWholeFile(dir_.Join("supervisord.log")); }

bool SupervisordDaemon::Start() {
  const std::string& d = dir_.path();
  std::string auth;
  if (!options_.username.empty()) {
    // Written as they are, unlike in url(): a password "a@b" stands here as "a@b" and in the URL
    // as "a%40b".
    auth = "username=" + options_.username + "\npassword=" + options_.password + "\n";
  }
  // The PID file is renamed into place so a reader never sees it half
  // written.
  std::string dispatcher = "/bin/sh -c 'echo $$ >" + d + "/dispatcher.pid.new && mv " + d +
                           "/dispatcher.pid.new " + d + "/dispatcher.pid && exec sleep 100000'";
  if (!options_.dispatcher_script.empty()) {
    dispatcher = "/bin/sh " + dir_.Write("dispatcher.sh", options_.dispatcher_script);
  }
  // nodaemon keeps supervisord in the process that was forked, so that the PID ChildProcess
  // signals and waits for is the right one. The file is written again at each attempt because the
  // port changes.
  std::string conf = dir_.Write("supervisord.conf",
                                "[supervisord]\n"
                                "nodaemon=true\n"
                                "logfile=" +
                                    d +
                                    "/supervisord.log\n"
                                    "pidfile=" +
                                    d +
                                    "/supervisord.pid\n"
                                    "childlogdir=" +
                                    d +
                                    "\n"
                                    // Whatever limits the test machine sets.
                                    "minfds=64\n"
                                    "minprocs=32\n"
                                    "\n"
                                    "[inet_http_server]\n"
                                    "port=127.0.0.1:" +
                                    std::to_string(port_) + "\n" + auth +
                                    "\n"
                                    "[rpcinterface:supervisor]\n"
                                    "supervisor.rpcinterface_factory = "
                                    "supervisor.rpcinterface:make_main_rpcinterface\n"
                                    "\n"
                                    "[program:dispatcher]\n"
                                    "command=" +
                                    dispatcher +
                                    "\n"
                                    "autostart=true\n");

  ChildProcess::Options child;
  child.argv = {"supervisord", "-c", conf};
  // Both streams share one file through two separate opens; ChildProcess opens them for appending,
  // so neither overwrites the other.
  child.stdout_path = dir_.Join("supervisord.out");
  child.stderr_path = dir_.Join("supervisord.out");
  process_ = std::make_unique<ChildProcess>(child);
  return process_->WaitUntilListening(port_, std::chrono::seconds(20));
}

}  // namespace mapkeeper::testing
