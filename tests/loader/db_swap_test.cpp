#include "loader/db_swap.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::TempDir;

// The file system of a process killed after "steps" changes: every later
// change fails, and nothing of it reaches the disk.
class KilledAfter : public FileSystemWrapper {
 public:
  explicit KilledAfter(int steps) : FileSystemWrapper(DefaultFileSystem()), left_(steps) {}

  Status RemoveTree(const std::string& path) override {
    return Step() ? FileSystemWrapper::RemoveTree(path) : Killed();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return Step() ? FileSystemWrapper::Rename(from, to) : Killed();
  }

 private:
  bool Step() { return left_-- > 0; }
  static Status Killed() { return Error::New("killed"); }

  int left_;
};

// A database directory whose marker names "which".
void MakeDatabase(const TempDir& dir, const std::string& name, const std::string& which) {
  dir.Write(name + "/" + kMarkerName, which);
  dir.Write(name + "/nodes.bin", which + " data");
}

std::string Served(const TempDir& dir) {
  Result<std::string> marker = DefaultFileSystem()->ReadFile(dir.Join("db/") + kMarkerName);
  return marker.ok() ? *marker : "(none)";
}

bool Exists(const TempDir& dir, const std::string& name) {
  return DefaultFileSystem()->LinkInfo(dir.Join(name)).ok();
}

// Kills the swap (and the removal of db.old after it) at every step, and
// the recovery after it at every step too: the next recovery always leaves
// one whole database, the new one once the old one was moved away, and
// nothing else.
TEST(DbSwap, AKillAtAnyStepLeavesOneWholeDatabase) {
  for (bool had_database : {true, false}) {
    for (int swap_steps = 0; swap_steps <= 3; ++swap_steps) {
      for (int recovery_steps = 0; recovery_steps <= 3; ++recovery_steps) {
        SCOPED_TRACE("database before: " + std::to_string(had_database) +
                     ", swap steps: " + std::to_string(swap_steps) +
                     ", recovery steps: " + std::to_string(recovery_steps));
        TempDir dir;
        const DbPaths paths(dir.path());
        if (had_database) MakeDatabase(dir, "db", "old");
        MakeDatabase(dir, "db.new", "new");

        KilledAfter killed(swap_steps);
        if (SwapIn(&killed, paths).ok()) (void)killed.RemoveTree(paths.retired);
        const bool moved_away = !Exists(dir, "db") || Served(dir) == "new";

        KilledAfter killed_again(recovery_steps);
        (void)RecoverSwap(&killed_again, paths);
        Result<std::vector<std::string>> recovered = RecoverSwap(DefaultFileSystem(), paths);
        ASSERT_TRUE(recovered.ok()) << recovered.error().message();

        EXPECT_EQ(Served(dir), moved_away || !had_database ? "new" : "old");
        EXPECT_FALSE(Exists(dir, "db.new"));
        EXPECT_FALSE(Exists(dir, "db.old"));
        EXPECT_TRUE(RecoverSwap(DefaultFileSystem(), paths)->empty());
      }
    }
  }
}

TEST(DbSwap, AnUnfinishedImportIsDroppedAndTheServedOneKept) {
  TempDir dir;
  MakeDatabase(dir, "db", "old");
  dir.Write("db.new/nodes.bin", "half");
  Result<std::vector<std::string>> recovered =
      RecoverSwap(DefaultFileSystem(), DbPaths(dir.path()));
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(*recovered, std::vector<std::string>{"An unfinished import was discarded"});
  EXPECT_EQ(Served(dir), "old");
  EXPECT_FALSE(Exists(dir, "db.new"));
}

}  // namespace
}  // namespace mapkeeper
