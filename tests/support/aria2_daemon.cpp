/*
 * Runs aria2c as a child process and controls it through signals. The constructor picks a port and
 * calls Start, which turns the options into a command line and leaves the child in process_; the
 * signal methods then act on that child. Restart goes through Start again with the same port_, so
 * url() stays valid, but the old child must have ended through Kill or Stop first.
 */
#include "support/aria2_daemon.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace mapkeeper::testing {

Aria2Daemon::Aria2Daemon(Options options) : options_(options) {
  std::filesystem::create_directories(dir_.Join("downloads"));
  const int kAttempts = 3;  // another process may take the free port first
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt asks for a new port, since one that was taken in the meantime would fail again.
    port_ = FreePort();
    if (Start()) return;
  }
  throw std::runtime_error("aria2c did not start listening:\n" +
                           ReadWholeFile(dir_.Join("aria2.log")));
}

std::string Aria2Daemon::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/jsonrpc";
}

void Aria2Daemon::Kill() {
  process_->Signal(SIGKILL);
  // Waiting here means the port is no longer held when Restart follows.
  process_->Wait(std::chrono::seconds(10));
}

void Aria2Daemon::Stop() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(20));
}

void Aria2Daemon::Freeze() { process_->Signal(SIGSTOP); }

void Aria2Daemon::Thaw() { process_->Signal(SIGCONT); }

void Aria2Daemon::Restart() {
  if (!Start()) throw std::runtime_error("aria2c did not start listening again");
}

bool Aria2Daemon::Start() {
  ChildProcess::Options child;
  child.argv = {
      "aria2c",
      options_.resume_existing ? "--continue=true" : "--continue=false",
      options_.resume_existing ? "--allow-overwrite=true" : "--allow-overwrite=false",
      options_.resume_existing ? "--auto-file-renaming=false" : "--auto-file-renaming=true",
      "--no-conf=true",
      "--enable-rpc=true",
      "--rpc-listen-all=false",
      "--rpc-listen-port=" + std::to_string(port_),
      "--rpc-secret=" + std::string(kSecret),
      "--dir=" + downloads_dir(),
      "--enable-dht=false",
      "--enable-dht6=false",
      "--bt-enable-lpd=false",
      "--enable-peer-exchange=false",
      options_.follow_torrent ? "--follow-torrent=true" : "--follow-torrent=false",
      "--seed-time=0",
      "--follow-metalink=false",
      "--file-allocation=" + options_.file_allocation,
      "--auto-save-interval=0",
      "--max-concurrent-downloads=1",
      options_.full_speed ? "--max-download-limit=0" : "--max-download-limit=1K",
      "--quiet=true"};
  // Variable names are case-sensitive, so both spellings are listed.
  for (const char* proxy : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                            "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    child.env[proxy] = std::nullopt;
  }
  // The constructor quotes this file when no attempt succeeds.
  child.stderr_path = dir_.Join("aria2.log");
  // The new child is created before the assignment destroys the old ChildProcess, so an aria2c
  // still running would hold the port against it.
  process_ = std::make_unique<ChildProcess>(child);
  return process_->WaitUntilListening(port_, std::chrono::seconds(10));
}

}  // namespace mapkeeper::testing
