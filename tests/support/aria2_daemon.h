// A real aria2c for one test: JSON-RPC over WebSocket on 127.0.0.1 with the
// secret "s3cret", no proxy whatever the environment says, downloads saved
// in a temporary directory of its own unless told otherwise. It runs one
// download at a time, so later ones wait in its queue, and holds each to
// 1 KiB/s unless told otherwise, so a download of a few megabytes stays
// active for as long as a test needs (while a small one completes at once).
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mapkeeper::testing {

class Aria2Daemon {
 public:
  static constexpr char kSecret[] = "s3cret";

  struct Options {
    // Download what a fetched ".torrent" describes (its web seed, since no
    // peer is reachable), and stop seeding once it is complete.
    bool follow_torrent = false;
    // Where downloads are saved ("": a directory of its own).
    std::string downloads_dir;
    // aria2's "file-allocation" mode.
    std::string file_allocation = "none";
    // Download as fast as the loopback goes.
    bool full_speed = false;
    // Treat an existing file as the deployment's aria2 does: resume it
    // (or write it anew), never save under another name.
    bool resume_existing = false;
  };

  // Starts aria2c on a free port; throws std::runtime_error when it does
  // not come up.
  explicit Aria2Daemon(Options options);
  Aria2Daemon() : Aria2Daemon(Options{}) {}
  Aria2Daemon(const Aria2Daemon&) = delete;
  Aria2Daemon& operator=(const Aria2Daemon&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>/jsonrpc"
  std::string url() const;
  // Where aria2c saves downloads.
  std::string downloads_dir() const {
    return options_.downloads_dir.empty() ? dir_.Join("downloads") : options_.downloads_dir;
  }

  // Kills aria2c (SIGKILL) and waits until it is gone.
  void Kill();
  // Stops aria2c as an operator would (SIGTERM): it saves the control files
  // of unfinished downloads, and forgets its list.
  void Stop();
  // Starts aria2c again on the same port and waits until it listens.
  void Restart();
  // Stops aria2c in its tracks (SIGSTOP), as a daemon stuck on a full or
  // slow disk looks: connections stay open and nothing is answered. Thaw
  // lets it go on (SIGCONT).
  void Freeze();
  void Thaw();

 private:
  // Starts aria2c on port_; false when it exits instead of listening.
  bool Start();

  const Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace mapkeeper::testing
