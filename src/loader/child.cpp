/*
 * Starts child processes, waits for them, ends them and reads their output. Signals blocks the
 * stop signals and SIGCHLD and takes them from a descriptor, so that ReadChildOutput and Wait can
 * poll for them; StartChild undoes the blocking for the child. A child's status can be collected
 * once: ChildEnded, WaitChild, EndChildren and ReapChildren take it, while HasEnded leaves it in
 * place. EndChildren deals with given pids, EndProcessGroup with the caller's whole group; both
 * send SIGTERM first and SIGKILL after the grace time.
 */
#include "loader/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace mapkeeper {
namespace {

constexpr int kHandled[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) sigaddset(&set, s);
  return set;
}

int BlockAndOpenSignalFd() {
  sigset_t set = HandledSignals();
  // Without the block the signals would take their default action instead of waiting for the
  // descriptor. The mask is the calling thread's and passes to threads it starts later, so this
  // must come before other threads start.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Lowers the caller's soft limits on file and core size for as long as it
// lives, so that a child started meanwhile inherits them; puts them back
// after. The hard limits stay, so the caller can raise the soft ones again.
class ChildFileLimit {
 public:
  explicit ChildFileLimit(int64_t max_bytes) : set_(max_bytes > 0) {
    if (!set_) return;
    ::getrlimit(RLIMIT_FSIZE, &fsize_);
    ::getrlimit(RLIMIT_CORE, &core_);
    rlimit fsize = fsize_;
    // setrlimit refuses a soft limit above the hard one, so the smaller of the two is taken.
    fsize.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(max_bytes), fsize_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    rlimit core = core_;
    // Going over the file size raises SIGXFSZ, whose default action dumps core; 0 keeps the kernel
    // from writing that core file.
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  ChildFileLimit(const ChildFileLimit&) = delete;
  ChildFileLimit& operator=(const ChildFileLimit&) = delete;
  ~ChildFileLimit() {
    if (!set_) return;
    ::setrlimit(RLIMIT_FSIZE, &fsize_);
    ::setrlimit(RLIMIT_CORE, &core_);
  }

 private:
  const bool set_;
  rlimit fsize_{};
  rlimit core_{};
};

}  // namespace

Result<pid_t> StartChild(const ChildSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
  if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals stay so across exec: left as they are, the child would not receive
  // the SIGTERM that EndChildren sends.
  sigset_t defaults = HandledSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers lead into spec.argv, which must hold at least the program's name.
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = 0;
  {
    // The limits belong to the whole process, so the scope covers just the spawn.
    ChildFileLimit limit(spec.max_file_bytes);
    err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error::New("cannot start " + spec.argv[0] + ": " + std::strerror(err));
  return pid;
}

std::optional<int> ChildEnded(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  return status;
}

bool HasEnded(pid_t pid) {
  // Zeroed so that si_pid is 0, and not a chance match, when the child still runs.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // No child of that pid (reaped, or never ours) counts as ended too.
  return r < 0 || info.si_pid == pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void EndChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  std::vector<pid_t> running;
  for (pid_t pid : pids) {
    // kill takes 0 and negative pids as groups of processes, so they are left out.
    if (pid > 0 && !ChildEnded(pid)) running.push_back(pid);
  }
  // All are asked before any is waited for, and they share one deadline: three children with a
  // grace of 5 s take about 5 s, not 15.
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (pid_t pid : running) {
    while (!ChildEnded(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        WaitChild(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

namespace {

// The other processes of the caller's group, read from /proc.
std::vector<pid_t> GroupMembers() {
  std::vector<pid_t> members;
  const pid_t self = ::getpid(), group = ::getpgrp();
  Result<std::vector<std::string>> names = DefaultFileSystem()->ListDir("/proc");
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Result<std::string> stat = DefaultFileSystem()->ReadFile("/proc/" + name + "/stat");
    if (!stat.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and ")".
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // "42 (a) b) S 1 40" is read from after the last ")": state S, ppid 1, pgrp 40.
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A zombie cannot be killed and would keep EndProcessGroup waiting.
    if (pgrp == group && pid != self && state != 'Z') members.push_back(pid);
  }
  return members;
}

void ReapChildren() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

void EndProcessGroup(std::chrono::milliseconds grace) {
  ::kill(0, SIGTERM);  // the caller has it blocked, and reads it as a stop
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    ReapChildren();
    std::vector<pid_t> left = GroupMembers();
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Sent again each round until the group is empty, which catches processes forked in between.
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "stopped with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

bool EndedByStop(int status) {
  // A child that catches the signal and exits by itself does not count as ended by a stop.
  if (!WIFSIGNALED(status)) return false;
  const int sig = WTERMSIG(status);
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

ChildOutput ReadChildOutput(int fd, size_t max_bytes, Signals* signals,
                            const std::function<void()>& tick) {
  ChildOutput out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[64 << 10];
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = signals->fd(), .events = POLLIN, .revents = 0}};
    ::poll(fds, 2, 200);
    tick();
    if (signals->StopRequested()) {
      out.stopped = true;
      return out;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;  // every writer has closed it
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return out;
    }
    // Output past max_bytes is still read but dropped, so the child does not block on a full pipe.
    // With max_bytes 100000 and two reads of 65536, the second keeps 34464 and sets "cut".
    const size_t kept = std::min(static_cast<size_t>(n), max_bytes - out.text.size());
    out.text.append(buf, kept);
    if (kept < static_cast<size_t>(n)) out.cut = true;
  }
}

Signals::Signals() : fd_(BlockAndOpenSignalFd()) {}

bool Signals::StopRequested() {
  signalfd_siginfo info;
  // Drains the descriptor, or the next poll would return at once. stop_ stays set, so later calls
  // still see a stop read here.
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) stop_ = true;
  }
  return stop_;
}

bool Signals::Wait(std::chrono::milliseconds timeout) {
  // A stop already read no longer wakes poll, so it is checked first.
  if (StopRequested()) return true;
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A SIGCHLD ends the wait early with false, so the caller can look at its children.
  return StopRequested();
}

}  // namespace mapkeeper
