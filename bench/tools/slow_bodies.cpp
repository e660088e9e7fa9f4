// Many slow clients at once: opens <connections> connections to
// 127.0.0.1:<port>, 64 from each loopback address (127.0.1.1, ...), sends each the headers of "POST /v1/api/overpass/init"
// with a <body>-byte body, then the body in <steps> pieces, one piece on
// every connection each <pause_ms> milliseconds; then reads each answer's
// status line, closes them all, and prints how the connections ended:
// "answered 200: N, answered otherwise: N, closed unanswered: N".
//
//   slow_bodies <port> <connections> <body> <steps> <pause_ms>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Clients per loopback source address: within the service's limit of
// connections per client, so that only the limit of all of them refuses.
constexpr int kPerAddress = 64;

// Connection number "index" to the port, from the loopback address of its
// group of kPerAddress, or -1.
int Connect(int port, int index) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int group = index / kPerAddress;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | ((1u + group / 250) << 8) | (1u + group % 250));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of "bytes"; false when the server closed the connection.
bool SendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The status code of the answer on "fd" (waiting up to 10 s), or 0 when
// the connection closes without one.
int ReadStatus(int fd) {
  char buf[13] = {};
  size_t got = 0;
  while (got < 12) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0) return 0;
    ssize_t n = ::recv(fd, buf + got, 12 - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return std::atoi(buf + 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <connections> <body> <steps> <pause_ms>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const size_t body = std::strtoul(argv[3], nullptr, 10);
  const size_t steps = std::max(1ul, std::strtoul(argv[4], nullptr, 10));
  const auto pause = std::chrono::milliseconds(std::atoi(argv[5]));

  const std::string headers =
      "POST /v1/api/overpass/init HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body) + "\r\n\r\n";
  const std::string payload(body, ' ');

  // A connection the server closed takes no more bytes, but its answer may
  // have come before the close.
  std::vector<int> fds;
  std::vector<bool> sending;
  for (int i = 0; i < connections; ++i) {
    int fd = Connect(port, i);
    fds.push_back(fd);
    sending.push_back(fd >= 0 && SendAll(fd, headers.data(), headers.size()));
  }
  size_t piece = (body + steps - 1) / steps;
  for (size_t sent = 0; sent < body; sent += piece) {
    std::this_thread::sleep_for(pause);
    size_t size = std::min(piece, body - sent);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sending[i]) sending[i] = SendAll(fds[i], payload.data() + sent, size);
    }
  }
  int ok = 0, other = 0, unanswered = 0;
  for (int fd : fds) {
    int status = fd >= 0 ? ReadStatus(fd) : 0;
    if (status == 200) {
      ++ok;
    } else if (status != 0) {
      ++other;
    } else {
      ++unanswered;
    }
    if (fd >= 0) ::close(fd);
  }
  std::printf("answered 200: %d, answered otherwise: %d, closed unanswered: %d\n", ok, other,
              unanswered);
  return 0;
}
