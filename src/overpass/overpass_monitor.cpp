/*
 * Builds the console's view of the Overpass server from an HTTP probe, the loader's state file and
 * the contents of the database directory. GetStatus combines the three: once the state file has
 * been parsed it decides the status word, and without it the directory's contents do.
 * LoaderSilentSince, ImportOf and ReplicationOf do no I/O; they turn a parsed state, and where
 * needed a time, into the views that the ToJson methods write out. Failures become ordinary values
 * such as "unknown", an empty text or an unhealthy status, so callers get no errors to handle.
 */
#include "overpass/overpass_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/time_text.h"
#include "overpass/log_tail.h"

namespace mapkeeper {
namespace {

constexpr std::chrono::seconds kProbeTimeout(10);
// The answer for one node is a few hundred bytes; a longer one is not read
// whole, as every probe would pay for it in memory.
constexpr size_t kProbeMaxBody = 16 << 10;
// Asks for node 1 as JSON, so a 200 means that the server answered a real query and not merely
// that the port is open.
constexpr const char* kProbePath = "/api/interpreter?data=[out:json];node(1);out;";
constexpr size_t kLogLinesPerFile = 100;
// Logs grow to hundreds of MB and are polled every few seconds, so only
// their end is read: room for 100 lines of some 2 KB each.
constexpr size_t kLogTailBytes = 256 << 10;
// Longer lines (a dump, binary garbage) are cut: the console shows lines.
constexpr size_t kMaxLogLineBytes = 2000;
constexpr const char* kNoLogs = "No logs available yet. Overpass may still be initializing.";

}  // namespace

Json OverpassStatus::ToJson() const {
  Json j = Json::object();
  j["healthy"] = healthy;
  j["data_timestamp"] = data_timestamp;
  j["db_size"] = db_size;
  j["status"] = status;
  // 0 means either no import or one still below one percent; the "import" object tells the two
  // apart.
  if (preprocess_progress != 0) j["preprocess_progress"] = preprocess_progress;
  j["last_checked"] = last_checked;
  if (!serving_region.empty()) j["serving_region"] = serving_region;
  if (import) j["import"] = import->ToJson();
  if (replication) j["replication"] = replication->ToJson();
  if (!areas_timestamp.empty()) j["areas_timestamp"] = areas_timestamp;
  if (!loader_silent_since.empty()) j["loader_silent_since"] = loader_silent_since;
  return j;
}

Json ReplicationView::ToJson() const {
  Json j = Json::object();
  j["sequence"] = sequence;
  j["upstream_sequence"] = upstream_sequence;
  j["lag_seconds"] = lag_seconds;
  if (!last_applied.empty()) j["last_applied"] = last_applied;
  j["state"] = HealthName(state);
  // The view carries the error text in the retrying state as well, but it is written only once the
  // updates have stopped.
  if (state == ReplicationHealth::kStopped) j["error"] = error;
  if (!next_check.empty()) j["next_check"] = next_check;
  return j;
}

std::optional<int64_t> LoaderSilentSince(const LoaderState& state, int64_t written, int64_t now) {
  // The limit itself is not yet silence: a file written at 1000 is still live at 1060 and silent
  // from 1061. A write time ahead of "now" gives a negative difference and counts as live.
  if (!state.Importing() || now - written <= kLoaderSilenceSeconds) return std::nullopt;
  return written;
}

std::optional<ReplicationView> ReplicationOf(const LoaderState& state) {
  // Shown in the serving phase only; during an import or after a failed one the view is absent
  // even if the file holds a replication block.
  if (!state.replication || state.phase != LoaderPhase::kServing) return std::nullopt;
  const ReplicationStatus& r = *state.replication;
  // Upstream is raised to at least the applied sequence, so the view never shows the database
  // ahead of its source: with 4001 applied and upstream still 0, both read 4001.
  ReplicationView view{.sequence = r.sequence,
                       .upstream_sequence = std::max(r.upstream_sequence, r.sequence),
                       .state = r.health,
                       .error = r.error};
  std::optional<int64_t> applied = UtcSeconds(r.timestamp);
  std::optional<int64_t> upstream = UtcSeconds(r.upstream_timestamp);
  // The lag stays 0 when either timestamp cannot be read or upstream is not newer. Data of
  // 2026-12-16T20:21:02Z against upstream 2026-12-18T20:21:02Z gives 172800.
  if (applied && upstream && *upstream > *applied) view.lag_seconds = *upstream - *applied;
  if (r.last_applied > 0) view.last_applied = UtcRFC3339(r.last_applied);
  // Stopped updates have no next look, whatever time the file still holds.
  if (r.next_check > 0 && r.health != ReplicationHealth::kStopped) {
    view.next_check = UtcRFC3339(r.next_check);
  }
  return view;
}

Json ImportView::ToJson() const {
  Json j = Json::object();
  j["region"] = region;
  j["stage"] = PhaseName(stage);
  j["percent"] = percent;
  j["elapsed_seconds"] = elapsed_seconds;
  if (remaining_seconds) j["remaining_seconds"] = *remaining_seconds;
  if (stage == LoaderPhase::kFailed) j["error"] = error;
  return j;
}

std::optional<ImportView> ImportOf(const LoaderState& state, int64_t now) {
  if (!state.Importing() && state.phase != LoaderPhase::kFailed) return std::nullopt;
  // The file comes from another program: no value of it may overflow here.
  const int64_t since = std::clamp<int64_t>(state.since, 0, std::max<int64_t>(now, 0));
  // With "since" clamped to between 0 and now, the elapsed time is never negative: a start of 1200
  // seen at 1000 gives 0. For a failed import it counts from the failure, as "since" marks the
  // start of the current phase.
  ImportView view{.region = state.asked ? state.asked->region : "",
                  .stage = state.phase,
                  .elapsed_seconds = std::max<int64_t>(now, 0) - since,
                  .error = state.error};
  // The total is made non-negative first because clamp needs its lower bound not to exceed its
  // upper one. With no total, "read" becomes 0 too, so there is neither a percentage nor an
  // estimate.
  const int64_t total = std::max<int64_t>(state.bytes_total, 0);
  const int64_t read = std::clamp<int64_t>(state.bytes_read, 0, total);
  // Multiplying in 128 bits keeps read * 100 from overflowing, and the division rounds down:
  // 123456 of 654321 bytes is 18 percent.
  if (total > 0) view.percent = static_cast<int64_t>(static_cast<__int128>(read) * 100 / total);
  if (state.phase == LoaderPhase::kSwapping) view.percent = 100;
  // A positive "read" is needed as the divisor. When 100 of 400 bytes took 60 s, the rest is put
  // at 60 * 300 / 100 = 180 s.
  if (state.phase == LoaderPhase::kImporting && read > 0 && view.elapsed_seconds > 0) {
    view.remaining_seconds =
        static_cast<int64_t>(static_cast<__int128>(view.elapsed_seconds) * (total - read) / read);
  }
  return view;
}

std::string formatSize(int64_t bytes) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{int64_t{1} << 40, "TB"},
                                    {int64_t{1} << 30, "GB"},
                                    {int64_t{1} << 20, "MB"},
                                    {int64_t{1} << 10, "KB"}};
  // Units run from largest to smallest and the first that fits wins, so the order matters: 1536
  // passes over MB and gives "1.50 KB". Below 1024 the loop finds nothing and the plain byte count
  // is returned.
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s",
                    static_cast<double>(bytes) / static_cast<double>(u.size), u.name);
      return buf;
    }
  }
  return std::to_string(bytes) + " B";
}

OverpassMonitor::OverpassMonitor(std::string api_url, std::string db_path,
                                 std::string downloads_path, HttpClient* http, FileSystem* fs,
                                 Clock* clock)
    : api_url_(std::move(api_url)),
      db_path_(std::move(db_path)),
      downloads_path_(std::move(downloads_path)),
      http_(http),
      fs_(fs),
      clock_(clock) {}

OverpassStatus OverpassMonitor::GetStatus() const {
  OverpassStatus s;
  s.last_checked = LocalRFC3339Now();
  std::tie(s.healthy, s.data_timestamp) = checkHealth();
  s.db_size = GetDBSize();
  std::optional<LoaderState> loader = ReadLoaderState(fs_, db_path_);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // The write time is taken after the state was read. If the loader replaces the file in between,
  // the older state gets the newer time and counts as live; the reverse order could call a fresh
  // state silent.
  const std::optional<int64_t> silent =
      loader ? LoaderSilentSince(*loader, loaderStateWritten(now), now) : std::nullopt;
  s.status = statusWord(s.healthy, loader, loader && loader->Importing() && !silent);
  // Without a state file the remaining fields keep their defaults, and ToJson leaves them out.
  if (!loader) return s;
  if (loader->served) s.serving_region = loader->served->region;
  // Silence is only possible while importing or swapping, so a failed import is still shown
  // however old the file is.
  if (silent) {
    s.loader_silent_since = UtcRFC3339(*silent);
  } else {
    s.import = ImportOf(*loader, now);
  }
  s.replication = ReplicationOf(*loader);
  if (loader->phase == LoaderPhase::kServing || loader->phase == LoaderPhase::kFailed) {
    s.areas_timestamp = loader->areas_timestamp;
  }
  // Copied in the importing phase only; while swapping, the 100 percent appears in "import" alone.
  if (s.import && loader->phase == LoaderPhase::kImporting) {
    s.preprocess_progress = s.import->percent;
  }
  return s;
}

std::string OverpassMonitor::statusWord(bool healthy, const std::optional<LoaderState>& loader,
                                        bool live_import) const {
  // The state file, when present, replaces the directory checks entirely. The import test comes
  // first, so a first import with nothing served yet reads "preprocessing" and not
  // "waiting_for_data". The probe's result matters only when neither case applies.
  if (loader ? live_import : isPreprocessing()) return "preprocessing";
  if (loader ? !loader->served.has_value() : isDBEmpty()) return "waiting_for_data";
  return healthy ? "running" : "starting";
}

std::pair<bool, std::string> OverpassMonitor::checkHealth() const {
  HttpRequest probe;
  probe.url = api_url_ + kProbePath;
  probe.timeout = kProbeTimeout;
  probe.max_body_bytes = kProbeMaxBody;
  Result<HttpResponse> answer = http_->Do(probe);
  if (!answer.ok() || answer->status != 200) return {false, ""};
  // Only the envelope matters: an array of element objects and the
  // "osm3s" block with the data timestamp.
  std::string timestamp;
  JsonFields osm3s;
  osm3s.Text("timestamp_osm_base", &timestamp);
  JsonFields envelope;
  envelope.Custom("elements", [](const Json& v) -> Status {
    if (!v.is_array()) return Error::New("elements: not an array");
    for (const Json& e : v) {
      if (!e.is_object() && !e.is_null()) return Error::New("elements: not an object");
    }
    return {};
  });
  // Captured by reference: "osm3s", and the "timestamp" it fills, must live until DecodeJsonBody
  // below has run.
  envelope.Custom("osm3s", [&osm3s](const Json& v) { return osm3s.Decode(v); });
  // The server did answer, so a body that cannot be decoded still counts as healthy. The empty
  // text is returned on purpose, since "timestamp" may have been filled before a later key failed.
  if (!DecodeJsonBody(answer->body, envelope).ok()) return {true, ""};
  return {true, timestamp};
}

int64_t OverpassMonitor::loaderStateWritten(int64_t now) const {
  Result<EntryInfo> info = fs_->LinkInfo(JoinPath(db_path_, std::string(kLoaderStateFile)));
  // Whole seconds, to match "now". Falling back to "now" makes the file's age 0, so a failed
  // lookup never reports the loader as silent.
  return info.ok() ? info->mtime_ns / 1'000'000'000 : now;
}

bool OverpassMonitor::isPreprocessing() const {
  return fs_->Exists(JoinPath(db_path_, "preprocess.log")) &&
         fs_->Exists(JoinPath(db_path_, "planet.osm.pbf"));
}

bool OverpassMonitor::isDBEmpty() const {
  Result<std::vector<std::string>> names = fs_->ListDir(db_path_);
  // A database directory that cannot be listed counts as empty, which leads to "waiting_for_data"
  // when there is no state file.
  if (!names.ok()) return true;
  for (const std::string& name : *names) {
    std::string path = JoinPath(db_path_, name);
    Result<EntryInfo> info = fs_->LinkInfo(path);
    // Any entry that is not a directory, or cannot be examined, counts as data. The search goes
    // one level down only: a subdirectory holding nothing but an empty directory makes the
    // database non-empty.
    if (!info.ok() || !info->is_dir) return false;
    // A subdirectory that cannot be listed counts as empty.
    Result<std::vector<std::string>> inside = fs_->ListDir(path);
    if (inside.ok() && !inside->empty()) return false;
  }
  return true;
}

std::vector<std::string> OverpassMonitor::GetLogs() const {
  std::vector<std::string> result;
  for (const char* file : {"preprocess.log", "changes.log", "update.log"}) {
    Result<FileTail> tail = fs_->ReadTail(JoinPath(db_path_, file), kLogTailBytes, Links::kRefuse);
    if (!tail.ok()) continue;
    std::vector<std::string> lines =
        LogTailLines(tail->content, tail->whole, kLogLinesPerFile, kMaxLogLineBytes);
    result.insert(result.end(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
  }
  // A log that exists but is empty still adds one empty line, so this notice appears only when
  // none of the three files could be read.
  if (result.empty()) result.push_back(kNoLogs);
  return result;
}

std::string OverpassMonitor::GetDBSize() const { return sizeText(db_path_); }

std::string OverpassMonitor::GetDownloadsSize() const { return sizeText(downloads_path_); }

std::string OverpassMonitor::GetDBFree() const { return freeText(db_path_); }

std::string OverpassMonitor::GetDownloadsFree() const { return freeText(downloads_path_); }

std::string OverpassMonitor::freeText(const std::string& path) const {
  Result<int64_t> bytes = fs_->FreeSpace(path);
  return bytes.ok() ? formatSize(*bytes) : "";
}

std::string OverpassMonitor::sizeText(const std::string& path) const {
  Result<int64_t> bytes = getDirSize(path);
  return bytes.ok() ? formatSize(*bytes) : "unknown";
}

Result<int64_t> OverpassMonitor::getDirSize(const std::string& path) const {
  Result<EntryInfo> info = fs_->LinkInfo(path);
  if (!info.ok()) return info.error();
  // A symbolic link ends the recursion here with its own size, so links that form a loop cannot
  // make it run forever.
  if (!info->is_dir) return info->size;
  Result<std::vector<std::string>> names = fs_->ListDir(path);
  if (!names.ok()) return names.error();
  int64_t total = 0;
  for (const std::string& name : *names) {
    Result<int64_t> sub = getDirSize(JoinPath(path, name));
    // One unreadable entry gives up the whole sum, as a partial total would look like a real size;
    // sizeText then shows "unknown". Directories add nothing themselves, only what is below them.
    if (!sub.ok()) return sub;
    total += *sub;
  }
  return total;
}

}  // namespace mapkeeper
