#include "region/lifecycle.h"

#include <charconv>
#include <cmath>

#include "common/file_system.h"
#include "region/md5_check.h"

namespace mapkeeper {
namespace {

// A signed decimal integer, the whole text, or nothing.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file at d.download_path is the whole download: verified against
// the MD5 file published for it, or taken as it is where there is none.
// The MD5 URLs are made from the URL's path alone: with its query or
// fragment they would name the page itself, whose first word would be
// taken for the digest.
void OnFinished(Decision& d) {
  RegionState& r = d.next;
  const std::string& url = r.region.planet_url;
  const std::string file = BaseName(r.download_path);
  if (url.empty()) {
    r.status = RegionStatus::kDownloaded;
  } else if (!fileNameOf(url).ends_with(".torrent")) {
    d.effects.verify_md5_url = md5URLOf(url);
  } else if (file.ends_with(".torrent")) {
    // The torrent itself, which aria2 was not asked to follow.
    d.effects.log.push_back("BitTorrent download, skipping MD5 verification for " + file);
    r.status = RegionStatus::kDownloaded;
  } else {
    // The extract a torrent described: the server publishes its MD5 file
    // beside the torrent, under the extract's own name.
    d.effects.verify_md5_url = md5URLBeside(url, file);
  }
  if (r.status != RegionStatus::kDownloaded && !d.effects.verify_md5_url) {
    // A URL that names no file has no MD5 file beside it.
    d.effects.log.push_back("No MD5 file available for " + file + ", skipping verification");
    r.status = RegionStatus::kDownloaded;
  }
  // A verification saves when its outcome is decided on.
  if (!d.effects.verify_md5_url) d.effects.save = true;
}

void OnComplete(Decision& d, const DownloadInfo& info) {
  RegionState& r = d.next;
  if (info.files && !info.files->empty() && !info.files->front().path.empty()) {
    r.download_path = info.files->front().path;
  } else {
    r.download_path = JoinPath(info.dir, BaseName(r.region.planet_url));
  }
  OnFinished(d);
}

void OnLost(Decision& d, const std::optional<std::string>& file_on_disk) {
  RegionState& r = d.next;
  const std::string name = BaseName(r.region.planet_url);
  if (file_on_disk) {
    // Any file of that name may lie there: it is judged like a download
    // that aria2 finished.
    d.effects.log.push_back("Download GID " + r.download_gid + " not in aria2 but file " +
                            BaseName(*file_on_disk) + " exists on disk, verifying it");
    r.download_path = *file_on_disk;
    OnFinished(d);
  } else {
    d.effects.log.push_back("Download GID " + r.download_gid + " not found in aria2 and file " +
                            name + " not on disk");
    r.status = RegionStatus::kError;
    r.failure = "download lost";
  }
  // What aria2 no longer has is decided now, also while it is verified.
  d.effects.save = true;
}

// A re-import whose download is over is over: a verified extract is
// activated; otherwise the extract it was to replace stays the region's.
Decision SettleReimport(Decision d) {
  if (!d.next.reimport || d.next.DownloadLive()) return d;
  d.next.reimport = false;
  d.effects.activate = d.next.status == RegionStatus::kDownloaded;
  if (!d.effects.activate && !d.next.replaced_path.empty()) {
    d.next.download_path = d.next.replaced_path;
    d.next.replaced_path.clear();
  }
  d.effects.save = true;
  return d;
}

Decision DecideOnSighting(const RegionState& r, const Sighting& sighting) {
  Decision d{r, {}};
  for (const std::string& gid : sighting.followed) {
    d.effects.log.push_back("Download GID " + d.next.download_gid + " continues as download GID " +
                            gid);
    d.next.download_gid = gid;
    d.effects.save = true;
  }
  if (sighting.stopped_because) {
    d.next.status = RegionStatus::kError;
    d.next.failure = *sighting.stopped_because;
    d.effects.save = true;
    return d;
  }
  if (!sighting.seen) return d;  // unknown for now; looked at again next time
  const DownloadInfo& info = sighting.info;
  switch (*sighting.seen) {
    case Seen::kActive:
    case Seen::kWaiting:
      d.next.status =
          *sighting.seen == Seen::kActive ? RegionStatus::kDownloading : RegionStatus::kWaiting;
      d.next.download_progress = calcProgress(info.completed_length, info.total_length);
      break;
    case Seen::kStopped:
      if (info.status == "complete") {
        OnComplete(d, info);
      } else if (info.status == "removed") {
        OnLost(d, sighting.file_on_disk);  // removed behind the service's back
      } else {
        if (info.status == "error") {
          d.next.status = RegionStatus::kError;
          d.next.failure = info.error_message;
        }
        d.effects.save = true;
      }
      break;
    case Seen::kMissing:
      OnLost(d, sighting.file_on_disk);
      break;
  }
  return d;
}

Decision Verified(const RegionState& r, const Status& outcome) {
  Decision d{r, {}};
  d.effects.save = true;
  const std::string file = BaseName(r.download_path);
  if (outcome.ok()) {
    d.effects.log.push_back("MD5 verification passed for " + file);
  } else if (outcome.error().Is(errMD5NotFound)) {
    d.effects.log.push_back("No MD5 file available for " + file + ", skipping verification");
  } else {
    d.effects.log.push_back("MD5 verification failed for " + file + ": " +
                            outcome.error().message());
    d.next.status = RegionStatus::kError;
    d.next.failure = "MD5校验失败: " + outcome.error().message();
    return d;
  }
  d.next.status = RegionStatus::kDownloaded;
  return d;
}

}  // namespace

int64_t calcProgress(const std::string& completed, const std::string& total) {
  std::optional<int64_t> done = ParseInt(completed);
  std::optional<int64_t> all = ParseInt(total);
  if (!done || !all || *all <= 0) return 0;
  double percent = std::trunc(static_cast<double>(*done) / static_cast<double>(*all) * 100.0);
  return percent > 100 ? 100 : static_cast<int64_t>(percent);
}

Decision DecideOnDownload(const RegionState& r, const Sighting& sighting) {
  return SettleReimport(DecideOnSighting(r, sighting));
}

Decision DecideOnVerification(const RegionState& r, const Status& outcome) {
  return SettleReimport(Verified(r, outcome));
}

}  // namespace mapkeeper
