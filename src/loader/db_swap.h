// Moving a new database in place of the served one, and putting the volume
// right after a swap was interrupted (see loader_plan.h for the layout).
// Every step is one rename or one removal through "fs", so a kill between
// any two steps leaves a layout that RecoverSwap completes or undoes.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_system.h"

namespace mapkeeper {

// The three directories under the database root.
struct DbPaths {
  explicit DbPaths(const std::string& root)
      : served(JoinPath(root, "db")),
        fresh(JoinPath(root, "db.new")),
        retired(JoinPath(root, "db.old")) {}

  std::string served;
  std::string fresh;
  std::string retired;
};

// The file in a database directory that says which extract it was built
// from; written last into db.new, so its presence marks a complete import.
inline constexpr const char* kMarkerName = "region.loaded";

// db -> db.old (when db exists), then db.new -> db. db.old is left for the
// caller to remove (it may be large: removing it need not delay serving).
// REQUIRES: db.new is complete and no dispatcher runs on db.
Status SwapIn(FileSystem* fs, const DbPaths& paths);

// Finishes or undoes an interrupted swap and drops an unfinished import,
// so that at most db is left; returns a line for each step taken.
Result<std::vector<std::string>> RecoverSwap(FileSystem* fs, const DbPaths& paths);

}  // namespace mapkeeper
