// Child processes of the region loader: started with chosen standard
// streams, ended with TERM and, after a grace period, KILL.
//
// The loader keeps TERM, INT, HUP and CHLD blocked and reads them from a
// signalfd (Signals); a child starts with every signal unblocked and at its
// default action.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_system.h"

namespace mapkeeper {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: the loader's own
  int stderr_fd = -1;             // -1: the loader's own
  // The most bytes the program may write into one file (RLIMIT_FSIZE; no
  // core is dumped); a write past it ends it with SIGXFSZ. 0: no bound.
  int64_t max_file_bytes = 0;
};

// Starts "spec". Error: "cannot start %s: %s" (the program, the reason).
// Not to be called from two threads at once: a bound on the child's files
// is set on the caller for the moment of the start.
Result<pid_t> StartChild(const ChildSpec& spec);

// Whether the child has ended, without reaping it: ChildEnded still gives
// its status afterwards.
bool HasEnded(pid_t pid);

// The exit status of a child that has ended, or nothing while it runs.
// A status is waitpid's: test it with WIFEXITED and friends.
std::optional<int> ChildEnded(pid_t pid);

// Waits for the child to end; its status.
int WaitChild(pid_t pid);

// Sends TERM to each running child of "pids", waits up to "grace" for them
// to end, then KILLs and waits for those left. Every one has ended (and is
// reaped) on return.
void EndChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

// Sends TERM to every other process of the caller's process group
// (grandchildren too), reaps the caller's children, and KILLs whatever is
// left after "grace". REQUIRES: the caller leads its group and has TERM
// blocked.
void EndProcessGroup(std::chrono::milliseconds grace);

// "the program ended with status N" / "was ended by signal N": the text of
// a waitpid status for messages.
std::string StatusText(int status);

// Whether the status is that of a child ended by TERM, INT or HUP: stopped
// from outside rather than failed.
bool EndedByStop(int status);

class Signals;

// What a child printed on a pipe, read while it ran.
struct ChildOutput {
  std::string text;      // the first "max_bytes" bytes
  bool cut = false;      // it printed more: the rest was read and dropped
  bool stopped = false;  // a stop came before the end; the child still runs
};

// Reads "fd", the read end of a pipe whose write end only children hold,
// until they have all closed it: at most "max_bytes" are kept and the rest
// is drained, so that a child never waits on a full pipe. Returns early
// when "signals" tells of a stop. Calls "tick" at least every 200 ms
// meanwhile (to show the caller is alive). "fd" is made non-blocking.
ChildOutput ReadChildOutput(int fd, size_t max_bytes, Signals* signals,
                            const std::function<void()>& tick);

// Termination requests (TERM, INT, HUP) and child exits (CHLD), read
// through a signalfd. Blocks those signals for the whole process on
// construction; one per process.
class Signals {
 public:
  Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  int fd() const { return fd_.get(); }
  // Reads what arrived (without waiting); true when a stop was asked for,
  // now or before.
  bool StopRequested();
  // Waits up to "timeout" for a signal; true when a stop was asked for.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  Fd fd_;
  bool stop_ = false;
};

}  // namespace mapkeeper
