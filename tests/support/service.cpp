/*
 * Runs the service binary as a child process with a scratch directory for its data and log. The
 * constructor prepares the directory and looks for a usable port, Restart reuses both, and the two
 * share Start, which builds the environment and replaces process_.
 */
#include "support/service.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace mapkeeper::testing {

std::string ServiceBinary() { return MAPKEEPER_BINARY; }

Service::Service(Options options) : options_(std::move(options)) {
  std::filesystem::create_directories(dir_.Join("db"));
  std::filesystem::create_directories(dir_.Join("downloads"));
  for (const auto& [name, content] : options_.files) dir_.Write(name, content);

  const int kAttempts = 3;  // another process may take the free port first
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    port_ = FreePort();
    // Without wait_until_listening, Start returns true at once, so the first port is kept
    // unchecked.
    if (Start()) return;
  }
  throw std::runtime_error("the service did not start listening; its log:\n" + Log());
}

void Service::Restart() {
  process_->Signal(SIGKILL);
  // Reaping the old process first matters: the new one binds the same port.
  process_->Wait(std::chrono::seconds(10));
  if (!Start()) throw std::runtime_error("the service did not start again; its log:\n" + Log());
}

bool Service::Start() {
  ChildProcess::Options child;
  child.argv = {ServiceBinary()};
  child.env = {
      {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"ARIA2_RPC_URL", "ws://127.0.0.1:1/jsonrpc"},
      {"ARIA2_RPC_SECRET", std::nullopt},
      {"AUTH_USER", std::nullopt},
      {"AUTH_PASSWORD", std::nullopt},
      {"AUTH_PASSWORD_FILE", std::nullopt},
      {"OVERPASS_API_URL", "http://127.0.0.1:1"},
      {"OVERPASS_DB_PATH", dir_.Join("db")},
      {"OVERPASS_DOWNLOADS_PATH", dir_.Join("downloads")},
      {"STATE_PATH", std::nullopt},
      {"SUPERVISORD_URL", "http://127.0.0.1:1/RPC2"},
      {"EXTRACT_SERVER_URL", "http://127.0.0.1:1/"},
      {"PLANET_SERVER_URL", "http://127.0.0.1:1"},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"all_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      // A binary built with ThreadSanitizer ends at its first report, so
      // the test that caused it fails.
      {"TSAN_OPTIONS", "halt_on_error=1"},
  };
  // Applied last, so a test's setting replaces the default of the same name, and std::nullopt
  // passes through to unset it.
  for (const auto& [key, value] : options_.env) child.env[key] = value;
  child.stderr_path = dir_.Join("stderr.log");
  child.without_file_access_override = options_.without_file_access_override;
  // The new child starts before the assignment destroys the old object, so a caller that keeps
  // port_ must have ended the old child already.
  process_ = std::make_unique<ChildProcess>(child);
  if (!options_.wait_until_listening) return true;
  return process_->WaitUntilListening(port_, std::chrono::seconds(20));
}

std::string Service::Log() const { return ReadWholeFile(dir_.Join("stderr.log")); }

}  // namespace mapkeeper::testing
