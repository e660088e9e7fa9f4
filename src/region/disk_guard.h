// The disk's limits as decisions: which running downloads cannot fit in the
// downloads directory, and whether a file may be deleted or downloaded
// over. Pure functions; the RegionManager learns the sizes, the free space
// and the resolved paths, and acts.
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

// The longest download any disk could hold (1 PiB): a server that
// announces more is lying or broken, and no sum of lengths up to it can
// overflow.
inline constexpr int64_t kMaxDownloadLength = int64_t{1} << 50;

// aria2's error code for a download that found no room on the disk, on
// writing or on preallocating its file.
inline constexpr char kAria2ErrNoSpace[] = "9";

// A running download that cannot fit.
struct DownloadRefusal {
  std::string gid;
  int64_t needed = 0;  // what it and those before it still write, plus the margin
  int64_t free = 0;    // the free space of the downloads directory
  // The length it announces, when that is more than kMaxDownloadLength
  // ("needed" and "free" are then not set).
  std::optional<int64_t> impossible_length;
};

// The downloads of "active" (aria2's active list, in its order) that cannot
// fit into "free" bytes while leaving "min_free" free. Each is judged with
// what the downloads before it that may go on still have to write, so two
// that fit alone but not together lose the later one. A download whose
// total length aria2 does not know yet (0, or not a number) is not judged.
// One that announces more than kMaxDownloadLength is refused first, also
// when "free" is unknown (nothing), and counts for none of the others.
std::vector<DownloadRefusal> DecideDownloadSpace(const std::vector<DownloadInfo>& active,
                                                 std::optional<int64_t> free, int64_t min_free);

// "the server announces %d bytes, more than any disk holds": why a download
// of that length is refused.
std::string ImpossibleLength(int64_t length);

// Whether aria2 failed "d" for want of disk space (status "error", error
// code kAria2ErrNoSpace).
bool FailedForSpace(const DownloadInfo& d);

// What "d", which aria2 failed for want of disk space, needs in order to be
// downloaded again from the start (its partial file goes): its whole
// length, when known, plus "min_free". Saturates instead of overflowing.
int64_t NeededAfresh(const DownloadInfo& d, int64_t min_free);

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
