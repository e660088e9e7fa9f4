// The real service binary, started for one test on a free loopback port.
// Every peer address defaults to a closed port on 127.0.0.1, so nothing
// ever tries a public host; a test points the ones it needs at its peers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {

// Path of the service binary built with the tests.
std::string ServiceBinary();

class Service {
 public:
  struct Options {
    // Settings on top of the loopback defaults; std::nullopt unsets one.
    std::map<std::string, std::optional<std::string>> env;
    bool without_file_access_override = false;  // see ChildProcess::Options
    bool wait_until_listening = true;
    // Files written before the start, by path relative to dir().
    std::map<std::string, std::string> files;
  };

  explicit Service(Options options);
  Service() : Service(Options{}) {}

  int port() const { return port_; }
  // Scratch directory; the default database and downloads directories are
  // its "db" and "downloads".
  const TempDir& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }
  // Kills the service (SIGKILL) and starts it again on the same port and
  // directories; waits until it listens.
  void Restart();
  // What the service has written to standard error so far.
  std::string Log() const;

 private:
  // Starts the binary on port_; false if it ended instead of listening.
  bool Start();

  const Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace mapkeeper::testing
