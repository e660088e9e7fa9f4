// A real supervisord for one test: XML-RPC on 127.0.0.1 at a free port,
// optionally behind basic authentication, with a configuration, log and
// child logs in a temporary directory of its own.
//
// It runs one program, "dispatcher", started with supervisord: by default a
// shell that writes its PID to a file and then becomes "sleep", so the PID it
// wrote is the process supervisord stops and starts; or a script the test
// gives. Its start time is supervisord's default of one second, so a start
// call returns about a second later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {

class SupervisordDaemon {
 public:
  struct Options {
    // When "username" is set, the XML-RPC endpoint requires these
    // credentials. Avoid "%" in either: supervisord's configuration reads it
    // as the start of a substitution.
    std::string username;
    std::string password;
    // When set, the dispatcher runs this text as a /bin/sh script instead.
    std::string dispatcher_script;
  };

  // Starts supervisord and waits until its XML-RPC port listens (the
  // dispatcher may still be starting); throws std::runtime_error when it
  // does not come up.
  explicit SupervisordDaemon(Options options = {});
  SupervisordDaemon(const SupervisordDaemon&) = delete;
  SupervisordDaemon& operator=(const SupervisordDaemon&) = delete;
  // Stops supervisord (SIGTERM, so it stops the dispatcher first) and waits.
  ~SupervisordDaemon();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/RPC2", with "<user>:<password>@" (each
  // percent-encoded) before the host when credentials are configured.
  std::string url() const;
  // The same endpoint without credentials.
  std::string url_without_credentials() const;

  // The PID the dispatcher wrote when it last started; std::nullopt before
  // its first start.
  std::optional<pid_t> DispatcherPid() const;
  // How often supervisord's log has said "dispatcher entered RUNNING state":
  // 1 after the start with supervisord, one more for each start since.
  int DispatcherRunningCount() const;
  // Waits until DispatcherRunningCount() reaches "count"; false after
  // "timeout".
  bool WaitForDispatcherRunning(int count = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Stops supervisord in its tracks (SIGSTOP), as "podman pause" does: the
  // kernel still accepts connections and takes requests, and nothing is
  // answered or carried out until Thaw (SIGCONT). The dispatcher runs on.
  void Freeze();
  void Thaw();

  // supervisord's own log, for failure messages.
  std::string Log() const;

 private:
  // Starts supervisord on port_; false when it exits instead of listening.
  bool Start();

  const Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace mapkeeper::testing
