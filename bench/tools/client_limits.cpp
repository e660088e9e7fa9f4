// What one client can take from the others, against a service with a
// login on 127.0.0.1:<port> whose credentials are <user:password>. Three
// rounds, each printing one line:
//
//  hold:   from 127.0.0.2, <hold> connections each send one "GET /healthz"
//          kept alive and then stay idle; while they are open, 127.0.0.3
//          sends <probes> requests, each on a connection of its own (half
//          "GET /healthz", half the logged-in "GET /v1/api/status"). Prints
//          how many of the holder's connections were answered, how many of
//          the probes were, and how many of the holder's were still open
//          <idle_s> seconds later.
//  guess:  from 127.0.0.4, <guessers> connections send wrong logins one
//          after the other for <seconds> s, never waiting; meanwhile
//          127.0.0.5 logs in rightly every 100 ms. Prints the wrong logins
//          answered 401 (each a guess tried) and 429 (refused untried) per
//          second, and the right logins answered and their slowest answer.
//  spread: as guess, from <addresses> addresses (127.0.1.1, ...), two
//          connections each.
//
//   client_limits <port> <user:password> <hold> <probes> <idle_s> <guessers> <seconds> <addresses>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

int port_ = 0;

// A connection from "from" to the service, or -1.
int Connect(const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length whole; its status, or 0 when the
// connection closes first or 10 s pass.
int ReadAnswer(int fd) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t body = at < end ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0;
      if (got.size() >= end + 4 + body) return std::atoi(got.c_str() + 9);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return 0;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    got.append(chunk, static_cast<size_t>(n));
  }
}

std::string Get(const std::string& path, const std::string& credentials, bool close) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!credentials.empty()) {
    request += "Authorization: Basic " + mapkeeper::EncodeBase64(credentials) + "\r\n";
  }
  return request + (close ? "Connection: close\r\n\r\n" : "\r\n");
}

// Whether the server has closed "fd".
bool ClosedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Hold(int hold, int probes, int idle_seconds, const std::string& credentials) {
  std::vector<int> held;
  int answered = 0;
  for (int i = 0; i < hold; ++i) {
    int fd = Connect("127.0.0.2");
    if (fd < 0) continue;
    if (SendAll(fd, Get("/healthz", "", false)) && ReadAnswer(fd) == 200) ++answered;
    held.push_back(fd);
  }
  int probes_answered = 0;
  for (int i = 0; i < probes; ++i) {
    int fd = Connect("127.0.0.3");
    if (fd < 0) continue;
    std::string request =
        i % 2 == 0 ? Get("/healthz", "", true) : Get("/v1/api/status", credentials, true);
    if (SendAll(fd, request) && ReadAnswer(fd) == 200) ++probes_answered;
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  int still_open = 0;
  for (int fd : held) {
    if (!ClosedByServer(fd)) ++still_open;
    ::close(fd);
  }
  std::printf(
      "hold: holder's connections answered %d of %d; probes answered %d of %d; "
      "holder's connections open %d s later: %d\n",
      answered, hold, probes_answered, probes, idle_seconds, still_open);
}

// Wrong logins from each of "from" on "per_address" connections for
// "seconds", while right ones come from 127.0.0.5.
void Guess(const char* name, const std::vector<std::string>& from, int per_address, int seconds,
           const std::string& credentials) {
  std::atomic<long> tried{0}, refused{0}, closed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> guessers;
  const std::string wrong =
      Get("/v1/api/status", credentials.substr(0, credentials.find(':')) + ":guess", false);
  for (const std::string& address : from) {
    for (int i = 0; i < per_address; ++i) {
      guessers.emplace_back([&, address] {
        int fd = -1;
        while (Clock::now() < end) {
          if (fd < 0) fd = Connect(address);
          int status = fd >= 0 && SendAll(fd, wrong) ? ReadAnswer(fd) : 0;
          if (status == 401) {
            ++tried;
          } else if (status == 429) {
            ++refused;
          } else {
            ++closed;
            if (fd >= 0) ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
  }
  long right = 0, right_answered = 0;
  Clock::duration slowest{};
  while (Clock::now() < end) {
    auto started = Clock::now();
    int fd = Connect("127.0.0.5");
    ++right;
    if (fd >= 0 && SendAll(fd, Get("/v1/api/status", credentials, true)) && ReadAnswer(fd) == 200) {
      ++right_answered;
    }
    if (fd >= 0) ::close(fd);
    slowest = std::max(slowest, Clock::now() - started);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread& t : guessers) t.join();
  std::printf(
      "%s: %zu address(es), %zu connections, %d s: guesses tried %.1f/s, refused "
      "untried (429) %.1f/s, connections closed %ld; right logins answered %ld of %ld, "
      "slowest %.1f ms\n",
      name, from.size(), guessers.size(), seconds, tried / double(seconds),
      refused / double(seconds), closed.load(), right_answered, right,
      std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: client_limits <port> <user:password> <hold> <probes> <idle_s> "
                 "<guessers> <seconds> <addresses>\n");
    return 2;
  }
  port_ = std::atoi(argv[1]);
  const std::string credentials = argv[2];
  Hold(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), credentials);
  const int seconds = std::atoi(argv[7]);
  Guess("guess", {"127.0.0.4"}, std::atoi(argv[6]), seconds, credentials);
  std::vector<std::string> spread;
  for (int i = 0; i < std::atoi(argv[8]); ++i) {
    spread.push_back("127.0.1." + std::to_string(1 + i));
  }
  Guess("spread", spread, 2, seconds, credentials);
  return 0;
}
