/*
 * Turns aria2's textual byte counts and already resolved paths into refusals, each carrying the
 * figures or the reason for its message. Both space calculations parse through one strict reader
 * and add with saturation, so a huge sum reads as too much needed instead of wrapping negative.
 * File checks compare resolved paths as plain strings, so callers must resolve both sides alike.
 */
#include "region/disk_guard.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/file_system.h"

namespace mapkeeper {
namespace {

// A non-negative decimal byte count, or nothing.
std::optional<int64_t> Bytes(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12x" would pass as 12 without the end check;
  // empty and out-of-range text set ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// a + b for non-negative counts, held at the largest value instead of
// overflowing.
int64_t AddBytes(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

}  // namespace

std::vector<DownloadRefusal> DecideDownloadSpace(const std::vector<DownloadInfo>& active,
                                                 std::optional<int64_t> free, int64_t min_free) {
  std::vector<DownloadRefusal> refused;
  int64_t coming = 0;  // what the downloads kept so far still write
  for (const DownloadInfo& d : active) {
    std::optional<int64_t> total = Bytes(d.total_length);
    if (!total || *total == 0) continue;
    if (*total > kMaxDownloadLength) {
      refused.push_back({.gid = d.gid, .impossible_length = *total});
      continue;
    }
    if (!free) continue;
    // An unreadable progress counts as 0, reserving the whole length; the clamp keeps the
    // remainder from going negative.
    const int64_t done = std::clamp<int64_t>(Bytes(d.completed_length).value_or(0), 0, *total);
    // With free 100 and min_free 10, remainders of 60, 40 and 30 need 70, 110 and 100: the second
    // is refused and adds nothing to "coming", so the third still fits exactly.
    const int64_t needed = AddBytes(AddBytes(coming, *total - done), min_free);
    if (needed > *free) {
      refused.push_back({.gid = d.gid, .needed = needed, .free = *free});
    } else {
      coming += *total - done;
    }
  }
  return refused;
}

std::string ImpossibleLength(int64_t length) {
  return "the server announces " + std::to_string(length) + " bytes, more than any disk holds";
}

bool FailedForSpace(const DownloadInfo& d) {
  return d.status == "error" && d.error_code == kAria2ErrNoSpace;
}

int64_t NeededAfresh(const DownloadInfo& d, int64_t min_free) {
  // An unknown length leaves just the margin.
  return AddBytes(std::min(Bytes(d.total_length).value_or(0), kMaxDownloadLength), min_free);
}

std::optional<std::string> RefuseFileChange(const FileFacts& facts, FileChange change) {
  if (!facts.resolved) return std::nullopt;
  const std::string& file = *facts.resolved;
  const std::string named = "file " + facts.path;
  const std::string cannot =
      change == FileChange::kDelete ? "; it cannot be deleted" : "; it cannot be downloaded again";
  if (!IsInsideDir(file, facts.downloads_root)) {
    return named + " is not in the downloads directory " + facts.downloads_root;
  }
  if (!facts.regular) return named + " is not a regular file";
  // Tested before the active region, so a file that is both gets this reason.
  if (std::find(facts.in_use.begin(), facts.in_use.end(), file) != facts.in_use.end()) {
    return named + " is the extract the Overpass server is using" + cannot +
           " until another region is served";
  }
  if (facts.active && facts.active->second == file) {
    return named + " is the extract of the active region " + facts.active->first + cannot +
           " until another region is activated";
  }
  for (const auto& [region, extract] : facts.users) {
    if (extract == file) return named + " is also the extract of region " + region;
  }
  return std::nullopt;
}

}  // namespace mapkeeper
