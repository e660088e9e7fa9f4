#include "loader/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::TempDir;

// Starts "argv" with its standard output on a pipe of which the caller
// holds only the read end.
std::pair<pid_t, Fd> StartPrinting(const std::vector<std::string>& argv) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  Result<pid_t> pid = StartChild({.argv = argv, .stdout_fd = write_end.get()});
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  return {pid.ok() ? *pid : -1, std::move(read_end)};
}

// One per process: the loader's signals are blocked for the whole test
// binary, and nothing here sends one.
Signals& TestSignals() {
  static Signals signals;
  return signals;
}

constexpr size_t kMiB = 1 << 20;

// osmium prints an extract's header options whole; a producer may make
// them longer than a pipe holds (64 KiB), and osmium then waits for its
// reader.
TEST(ReadChildOutput, AHeaderLongerThanAPipeIsReadWhileOsmiumPrintsIt) {
  TempDir dir;
  const std::string xml = dir.Write(
      "a.osm",
      "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"t\">\n"
      "  <node id=\"1\" version=\"1\" timestamp=\"2022-07-23T17:18:33Z\" lat=\"1\" lon=\"2\"/>\n"
      "</osm>\n");
  const std::string generator(100'000, 'g');
  auto [writer, ignored] = StartPrinting({"osmium", "cat", xml, "-o", dir.Join("a.osm.pbf"),
                                          "--output-header=generator=" + generator});
  ASSERT_EQ(WaitChild(writer), 0);

  auto [pid, out] = StartPrinting({"osmium", "fileinfo", "-j", "--", dir.Join("a.osm.pbf")});
  int ticks = 0;
  ChildOutput printed = ReadChildOutput(out.get(), kMiB, &TestSignals(), [&] { ++ticks; });
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_FALSE(printed.cut);
  EXPECT_FALSE(printed.stopped);
  EXPECT_GT(printed.text.size(), size_t{64} << 10);
  EXPECT_NE(printed.text.find("\"generator\": \"" + generator + "\""), std::string::npos);
  EXPECT_GT(ticks, 0);
}

TEST(ReadChildOutput, KeepsAtMostTheBoundAndDrainsTheRest) {
  struct Case {
    size_t printed;
    size_t kept;
    bool cut;
  };
  const Case cases[] = {
      {0, 0, false},          {kMiB - 1, kMiB - 1, false}, {kMiB, kMiB, false},
      {kMiB + 1, kMiB, true}, {5 * kMiB, kMiB, true},
  };
  for (const Case& c : cases) {
    auto [pid, out] = StartPrinting({"head", "-c", std::to_string(c.printed), "/dev/zero"});
    ChildOutput printed = ReadChildOutput(out.get(), kMiB, &TestSignals(), [] {});
    // Drained, not cut off: the program ends as it would, not by SIGPIPE.
    EXPECT_EQ(WaitChild(pid), 0) << c.printed;
    EXPECT_EQ(printed.text, std::string(c.kept, '\0')) << c.printed;
    EXPECT_EQ(printed.cut, c.cut) << c.printed;
  }
}

// Reads a program that prints for ever, a stop having come; 0 when the
// read ended as stopped.
int ReadWhileAStopComes() {
  Signals signals;
  auto [pid, out] = StartPrinting({"yes"});
  ::kill(::getpid(), SIGTERM);
  ChildOutput printed = ReadChildOutput(out.get(), kMiB, &signals, [] {});
  EndChildren({pid}, std::chrono::milliseconds(10000));
  return printed.stopped && !printed.cut ? 0 : 1;
}

// In a process of its own: a stop, once read, stays asked for.
TEST(ReadChildOutputDeathTest, AStopEndsTheReadOfAProgramThatNeverEnds) {
  EXPECT_EXIT(std::exit(ReadWhileAStopComes()), ::testing::ExitedWithCode(0), "");
}

// The loader looks at its dispatchers while a fetch runs; the status must
// still be there for the loop that ends them.
TEST(Child, HasEndedLeavesTheStatusToChildEnded) {
  Result<pid_t> pid = StartChild({.argv = {"sh", "-c", "exit 3"}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  for (int i = 0; i < 6000 && !HasEnded(*pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(HasEnded(*pid));
  std::optional<int> status = ChildEnded(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(Child, AChildsFilesAreBoundedAndTheCallersAreNot) {
  TempDir dir;
  const std::string out = dir.Join("out");
  Result<pid_t> pid =
      StartChild({.argv = {"sh", "-c", "head -c 5000 /dev/zero > " + out}, .max_file_bytes = 4096});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  const int status = WaitChild(*pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::filesystem::file_size(out), 4096u);
  // The caller writes past it.
  dir.Write("big", std::string(8192, 'x'));
  EXPECT_EQ(std::filesystem::file_size(dir.Join("big")), 8192u);
}

}  // namespace
}  // namespace mapkeeper
