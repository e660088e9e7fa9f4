// The disk's limits as decisions: which running downloads cannot fit in the
// downloads directory, and whether a file may be deleted or downloaded
// over. Pure
// functions; the RegionManager learns the sizes, the free space and the
// resolved paths, and acts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aria2/download_info.h"

namespace mapkeeper {

// Free space a download must leave in the downloads directory, unless set
// otherwise (DOWNLOADS_MIN_FREE_MB).
inline constexpr int64_t kDefaultDownloadsMinFree = int64_t{1024} << 20;

// A running download that cannot fit.
struct DownloadRefusal {
  std::string gid;
  int64_t needed = 0;  // what it and those before it still write, plus the margin
  int64_t free = 0;    // the free space of the downloads directory
};

// The downloads of "active" (aria2's active list, in its order) that cannot
// fit into "free" bytes while leaving "min_free" free. Each is judged with
// what the downloads before it that may go on still have to write, so two
// that fit alone but not together lose the later one. A download whose
// total length aria2 does not know yet (0, or not a number) is not judged.
std::vector<DownloadRefusal> DecideDownloadSpace(const std::vector<DownloadInfo>& active,
                                                 int64_t free, int64_t min_free);

// What is known of a file that is to be deleted, or that a download is to
// write.
struct FileFacts {
  std::string path;                     // as named (in replies)
  std::optional<std::string> resolved;  // every link resolved; nothing when it does not exist
  bool regular = false;                 // "resolved" is a regular file
  std::string downloads_root;           // the downloads directory, resolved
  // Resolved extracts of the regions that keep theirs, with their IDs.
  std::vector<std::pair<std::string, std::string>> users;
  // Resolved extracts the Overpass side serves or imports.
  std::vector<std::string> in_use;
  // The active region's ID and resolved extract: region.conf asks for it.
  std::optional<std::pair<std::string, std::string>> active;
};

// What is to be done to the file.
enum class FileChange {
  kDelete,    // it is deleted
  kDownload,  // a download writes it (aria2 takes an existing file for a partial one)
};

// Why the file may not be changed so, or nothing when it may (also when it
// does not exist: there is nothing to lose). Errors, "V" being "deleted" or
// "downloaded again":
//   "file %s is not in the downloads directory %s"
//   "file %s is not a regular file"
//   "file %s is the extract the Overpass server is using; it cannot be V
//   until another region is served"
//   "file %s is the extract of the active region %s; it cannot be V until
//   another region is activated"
//   "file %s is also the extract of region %s"
std::optional<std::string> RefuseFileChange(const FileFacts& facts, FileChange change);

}  // namespace mapkeeper
