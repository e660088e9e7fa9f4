// Time from exec to the first 200: starts the command after "--", then asks
// 127.0.0.1:<port> for "<method> <path>" every 0.2 ms until the answer's
// status line says 200, prints the milliseconds that took, and stops the
// command (SIGTERM, then waits for it).
//
//   startup_probe <port> <method> <path> -- <command> [args...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One request on a fresh connection; true when the answer is a 200.
bool AskOnce(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[16] = {};
    size_t got = 0;
    while (got < 12) {
      ssize_t n = ::recv(fd, buf + got, 12 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == 12 && std::strncmp(buf + 8, " 200", 4) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: %s <port> <method> <path> -- <command> [args...]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string request =
      std::string(argv[2]) + " " + argv[3] +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[5], argv + 5);
    std::perror("exec");
    ::_exit(127);
  }
  auto deadline = start + std::chrono::seconds(10);
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AskOnce(port, request)) {
      answered = true;
      break;
    }
    int status;
    if (::waitpid(child, &status, WNOHANG) == child) break;  // it ended instead
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (!answered) {
    std::fprintf(stderr, "no 200 from 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%.2f\n", std::chrono::duration<double, std::milli>(elapsed).count());
  return 0;
}
