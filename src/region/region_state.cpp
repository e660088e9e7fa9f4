/*
 * Turns a region's record into one flat JSON object and back. The secrets argument selects between
 * two forms: the kept one carries URLs and proxy unredacted, the hidden one redacts them and adds
 * what is told in replies only. The key "download_name" stands for either of two fields, so
 * writing and reading both let the status decide which one it is.
 */
#include "region/region_state.h"

#include <cstdint>

#include "common/url.h"
#include "overpass/overpass_monitor.h"

namespace mapkeeper {
namespace {

// FromJson looks a status text up among these; one left out here would be read back as kOther even
// though StatusText has a text for it.
constexpr RegionStatus kKnown[] = {RegionStatus::kDownloading, RegionStatus::kWaiting,
                                   RegionStatus::kDownloaded, RegionStatus::kActive,
                                   RegionStatus::kError};

}  // namespace

std::string_view StatusText(RegionStatus status) {
  switch (status) {
    case RegionStatus::kDownloading:
      return "downloading";
    case RegionStatus::kWaiting:
      return "waiting";
    case RegionStatus::kDownloaded:
      return "downloaded";
    case RegionStatus::kActive:
      return "active";
    case RegionStatus::kError:
      return "error";
    case RegionStatus::kOther:
      break;
  }
  return "";
}

std::string_view RegionState::StatusName() const {
  return status == RegionStatus::kOther ? std::string_view(other_status) : StatusText(status);
}

const std::string& RegionState::DownloadName() const {
  return status == RegionStatus::kError ? failure : download_source;
}

Json RegionState::ToJson(Secrets secrets) const {
  const bool kept = secrets == Secrets::kKept;
  Json j = region.ToJson();
  if (!kept) {
    j["planet_url"] = RedactUrl(region.planet_url);
    j["diff_url"] = RedactUrl(region.diff_url);
  }
  j["status"] = StatusName();
  if (!download_gid.empty()) j["download_gid"] = download_gid;
  if (!DownloadName().empty()) {
    // A failure is a message that may quote the URL; the source is the URL.
    j["download_name"] = kept                             ? DownloadName()
                         : status == RegionStatus::kError ? RedactUserinfoIn(failure)
                                                          : RedactUrl(download_source);
  }
  if (!download_path.empty()) j["download_path"] = download_path;
  if (!replaced_path.empty()) j["replaced_path"] = replaced_path;
  // Leaving out 0 loses nothing: FromJson starts from a record whose progress is already 0.
  if (download_progress != 0) j["download_progress"] = download_progress;
  if (!proxy.empty()) j["proxy"] = kept ? proxy : RedactUrl(proxy);
  if (reimport) j["reimport"] = true;
  if (!kept) {
    if (serving) j["serving"] = true;
    if (!import_error.empty()) j["import_error"] = import_error;
    // Every fit other than kNo is told as "maybe", so an estimate that is present never reads as a
    // promise of enough room.
    if (db_space) {
      j["db_space"] = Json::object({{"fits", db_space->fit == Fit::kNo ? "no" : "maybe"},
                                    {"needed", formatSize(db_space->needed)},
                                    {"free", formatSize(db_space->free)}});
    }
  }
  return j;
}

Result<RegionState> RegionState::FromJson(const Json& value) {
  RegionState r;
  std::string status, download_name;
  JsonFields fields;
  r.region.BindJson(fields)
      .Text("status", &status)
      .Text("download_gid", &r.download_gid)
      .Text("download_name", &download_name)
      .Text("download_path", &r.download_path)
      .Text("replaced_path", &r.replaced_path)
      .Custom("download_progress",
              [&r](const Json& v) -> Status {
                // The JSON library counts unsigned numbers as integers too, so the upper bound is
                // checked before the conversion to int64_t: 9223372036854775807 is accepted,
                // 9223372036854775808 is refused rather than wrapped to a negative. 42.0 is a
                // float and is refused as well.
                if (!v.is_number_integer() ||
                    (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
                  return WrongJsonKind("download_progress", v, "int64");
                }
                r.download_progress = v.get<int64_t>();
                return {};
              })
      .Text("proxy", &r.proxy)
      .Flag("reimport", &r.reimport);
  if (Status s = fields.Decode(value); !s.ok()) return s.error();

  // A new record starts as kDownloading, so without this reset an unknown text would pass for a
  // live download.
  r.status = RegionStatus::kOther;
  for (RegionStatus known : kKnown) {
    if (status == StatusText(known)) r.status = known;
  }
  // The text is moved only after the search is done with it. StatusName returns it as read, so an
  // unknown status survives being loaded and written again. The status must be settled before the
  // next statement, which uses it to place "download_name".
  if (r.status == RegionStatus::kOther) r.other_status = std::move(status);
  (r.status == RegionStatus::kError ? r.failure : r.download_source) = std::move(download_name);
  return r;
}

}  // namespace mapkeeper
