#include "loader/child.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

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
  testing::TempDir dir;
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
