/*
 * Performs the renames of a swap and carries out on disk the steps DecideRecovery chooses.
 * RecoverSwap looks at the volume once, through LayoutOf, and then runs the chosen steps in order;
 * SwapIn asks only whether a served directory exists. Both stop at the first file operation that
 * fails and return its error, leaving the volume as it then is.
 */
#include "loader/db_swap.h"

#include "loader/loader_plan.h"

namespace mapkeeper {
namespace {

bool IsDir(FileSystem* fs, const std::string& path) {
  Result<EntryInfo> info = fs->LinkInfo(path);
  return info.ok() && info->is_dir;
}

DbLayout LayoutOf(FileSystem* fs, const DbPaths& paths) {
  DbLayout layout;
  layout.served = IsDir(fs, paths.served);
  layout.fresh = fs->LinkInfo(paths.fresh).ok();
  layout.fresh_complete = layout.fresh && fs->LinkInfo(JoinPath(paths.fresh, kMarkerName)).ok();
  layout.retired = fs->LinkInfo(paths.retired).ok();
  return layout;
}

}  // namespace

Status SwapIn(FileSystem* fs, const DbPaths& paths) {
  if (IsDir(fs, paths.served)) {
    if (Status moved = fs->Rename(paths.served, paths.retired); !moved.ok()) return moved;
  }
  return fs->Rename(paths.fresh, paths.served);
}

Result<std::vector<std::string>> RecoverSwap(FileSystem* fs, const DbPaths& paths) {
  std::vector<std::string> done;
  for (RecoveryStep step : DecideRecovery(LayoutOf(fs, paths))) {
    Status s;
    switch (step) {
      case RecoveryStep::kPromoteFresh:
        s = fs->Rename(paths.fresh, paths.served);
        done.push_back("An interrupted swap is finished: the new database is in place");
        break;
      case RecoveryStep::kRestoreOld:
        s = fs->Rename(paths.retired, paths.served);
        done.push_back("An interrupted swap is undone: the previous database is back");
        break;
      case RecoveryStep::kRemoveOld:
        s = fs->RemoveTree(paths.retired);
        break;
      case RecoveryStep::kRemoveFresh:
        s = fs->RemoveTree(paths.fresh);
        done.push_back("An unfinished import was discarded");
        break;
    }
    // Later steps count on the earlier ones, so none runs after a failure; the lines gathered so
    // far are dropped and the caller gets the error alone.
    if (!s.ok()) return s.error();
  }
  return done;
}

}  // namespace mapkeeper
