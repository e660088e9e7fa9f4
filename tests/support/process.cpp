#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mapkeeper::testing {
namespace {

std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

int OpenForChild(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_CLOEXEC, 0644);
}

// Takes from this process, and from every program it executes, the
// capabilities that let root read and write files regardless of their
// permissions. A process without them (any other user) is unchanged.
// Async-signal-safe: runs between fork and exec.
void DropFileAccessOverride() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  for (int cap : caps) {
    prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : caps) {
    const unsigned bit = 1u << cap;  // both lie in the first 32 bits
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
  }
  syscall(SYS_capset, &header, data);
}

// The Debian packages of the programs tests run, where the name differs.
std::string PackageOf(const std::string& program) {
  static const std::map<std::string, std::string> kPackages = {
      {"aria2c", "aria2"},
      {"osmium", "osmium-tool"},
      {"supervisord", "supervisor"},
  };
  auto it = kPackages.find(program);
  return it == kPackages.end() ? program : it->second;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

void RequireProgram(const std::string& program) {
  if (program.find('/') != std::string::npos ? access(program.c_str(), X_OK) == 0
                                             : OnPath(program)) {
    return;
  }
  throw std::runtime_error(program +
                           " is not installed: this test runs it; scripts/install-deps.sh"
                           " installs it (Debian package " +
                           PackageOf(program) + ")");
}

ChildProcess::ChildProcess(const Options& options) {
  RequireProgram(options.argv.at(0));
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls may follow it in a threaded program.
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> argv, envp;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in = OpenForChild("/dev/null", O_RDONLY);
  int out = OpenForChild(options.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
  int err = OpenForChild(options.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open child's standard files");
  const bool drop = options.without_file_access_override;

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (drop) DropFileAccessOverride();
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int signal) {
  if (!status_ && pid_ > 0) kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil(
      [&] {
        if (status_) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

namespace {

// The inodes of the sockets that take connections to 127.0.0.1:"port", as
// the kernel's tables list them: listening on that address or on any, in
// IPv4 or (mapped, or any) in IPv6. A socket on ::1 alone takes none.
std::set<std::string> ListeningSockets(int port) {
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  const std::set<std::string> locals = {std::string("0100007F") + hex_port,
                                        std::string("00000000") + hex_port,
                                        std::string("0000000000000000FFFF00000100007F") + hex_port,
                                        std::string("00000000000000000000000000000000") + hex_port};
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadWholeFile(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && locals.contains(local)) inodes.insert(inode);  // 0A: LISTEN
    }
  }
  return inodes;
}

// Whether process "pid" holds one of the sockets "inodes".
bool HoldsOneOf(pid_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ChildProcess::WaitUntilListening(int port, std::chrono::milliseconds timeout) {
  // The child's own socket, not merely one on the port: another test's
  // process may have taken the port first, and the child then takes no
  // connections there (aria2c listens on ::1 alone, say, or ends).
  bool up = WaitUntil(
      [&] { return HoldsOneOf(pid_, ListeningSockets(port)) || Wait({}).has_value(); }, timeout);
  return up && !Wait({});
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace mapkeeper::testing
