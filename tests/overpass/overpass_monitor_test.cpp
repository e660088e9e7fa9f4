#include "overpass/overpass_monitor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/time_text.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDir;

// Answers every request with one fixed outcome and remembers the URLs.
class FakeHttp final : public HttpClient {
 public:
  explicit FakeHttp(Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  Result<HttpResponse> Do(const HttpRequest& request) override {
    urls.push_back(request.url);
    timeouts.push_back(request.timeout);
    return answer_;
  }
  std::vector<std::string> urls;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  Result<HttpResponse> answer_;
};

// A clock standing at Unix time "seconds".
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t seconds) : now_(std::chrono::seconds(seconds)) {}
  std::chrono::system_clock::time_point Now() override { return now_; }

 private:
  std::chrono::system_clock::time_point now_;
};

// The real file system, except that listing or reading the paths in
// "broken" fails, as an unreadable directory or file would.
class BrokenPaths final : public FileSystemWrapper {
 public:
  explicit BrokenPaths(std::set<std::string> broken)
      : FileSystemWrapper(DefaultFileSystem()), broken_(std::move(broken)) {}
  Result<FileTail> ReadTail(const std::string& path, size_t max_bytes, Links links) override {
    if (broken_.count(path)) return Error::New("open " + path + ": permission denied");
    return FileSystemWrapper::ReadTail(path, max_bytes, links);
  }
  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    if (broken_.count(path)) return Error::New("open " + path + ": permission denied");
    return FileSystemWrapper::ListDir(path);
  }

 private:
  std::set<std::string> broken_;
};

// The real file system, remembering how much of which file was asked for.
class RecordingReads final : public FileSystemWrapper {
 public:
  RecordingReads() : FileSystemWrapper(DefaultFileSystem()) {}
  Result<std::string> ReadFile(const std::string& path) override {
    reads.emplace_back(path, std::string::npos);
    return FileSystemWrapper::ReadFile(path);
  }
  Result<FileTail> ReadTail(const std::string& path, size_t max_bytes, Links links) override {
    reads.emplace_back(path, max_bytes);
    return FileSystemWrapper::ReadTail(path, max_bytes, links);
  }
  std::vector<std::pair<std::string, size_t>> reads;  // npos: the whole file
};

HttpResponse Answer(int status, std::string body) {
  return HttpResponse{status, std::move(body), std::nullopt};
}

const char kOverpassAnswer[] =
    R"({"version":0.6,"osm3s":{"timestamp_osm_base":"2024-06-12T20:21:00Z","copyright":"x"},"elements":[]})";

TEST(FormatSize, UsesBinaryUnitsWithTwoDecimals) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {int64_t{1} << 30, "1.00 GB"},
      {(int64_t{1} << 40) - 1, "1024.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{1} << 50, "1024.00 TB"},
      {4187593113, "3.90 GB"},
      {1029, "1.00 KB"},  // 1.0048828125 rounds down
      {1034, "1.01 KB"},  // 1.009765625 rounds up
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatSize(bytes), want) << bytes;
}

TEST(OverpassMonitor, ProbeSendsTheQueryAsWrittenWithATenSecondLimit) {
  TempDir dir;
  FakeHttp http(Answer(200, kOverpassAnswer));
  OverpassMonitor monitor("http://127.0.0.1:9", dir.path(), dir.path(), &http, DefaultFileSystem());
  OverpassStatus s = monitor.GetStatus();
  ASSERT_EQ(http.urls.size(), 1u);
  EXPECT_EQ(http.urls[0], "http://127.0.0.1:9/api/interpreter?data=[out:json];node(1);out;");
  EXPECT_EQ(http.timeouts[0], std::chrono::seconds(10));
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.data_timestamp, "2024-06-12T20:21:00Z");
}

TEST(OverpassMonitor, HealthFromTheProbeAnswer) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    bool healthy;
    const char* timestamp;
  };
  const Case cases[] = {
      {"ok", Answer(200, kOverpassAnswer), true, "2024-06-12T20:21:00Z"},
      {"not json", Answer(200, "<html>busy</html>"), true, ""},
      {"empty body", Answer(200, ""), true, ""},
      {"no osm3s", Answer(200, R"({"elements":[]})"), true, ""},
      {"timestamp not text", Answer(200, R"({"osm3s":{"timestamp_osm_base":5}})"), true, ""},
      {"elements not objects",
       Answer(200, R"({"osm3s":{"timestamp_osm_base":"t"},"elements":[1]})"), true, ""},
      {"trailing text ignored", Answer(200, std::string(kOverpassAnswer) + " tail"), true,
       "2024-06-12T20:21:00Z"},
      {"503", Answer(503, kOverpassAnswer), false, ""},
      {"no answer", Error::New("connection refused"), false, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    FakeHttp http(c.answer);
    OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem());
    OverpassStatus s = monitor.GetStatus();
    EXPECT_EQ(s.healthy, c.healthy) << c.name;
    EXPECT_EQ(s.data_timestamp, c.timestamp) << c.name;
  }
}

TEST(OverpassMonitor, ProbeReadsAtMostSixteenKiB) {
  // The timestamp comes after the padding, so a body cut at the cap has none.
  const std::string head = R"({"elements":[)";
  const std::string tail = R"(],"osm3s":{"timestamp_osm_base":"2024-06-12T20:21:00Z"}})";
  size_t size = 0;
  FakeHttpServer server([&](const FakeRequest&) {
    return FakeReply{.body = head + std::string(size - head.size() - tail.size(), ' ') + tail};
  });
  TempDir dir;
  CurlHttpClient http;
  OverpassMonitor monitor(server.url(), dir.path(), dir.path(), &http, DefaultFileSystem());
  size = 16 << 10;
  OverpassStatus whole = monitor.GetStatus();
  EXPECT_TRUE(whole.healthy);
  EXPECT_EQ(whole.data_timestamp, "2024-06-12T20:21:00Z");
  size = (16 << 10) + 1;
  OverpassStatus cut = monitor.GetStatus();
  EXPECT_TRUE(cut.healthy);
  EXPECT_EQ(cut.data_timestamp, "");
}

TEST(OverpassMonitor, StatusDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // a name ending in "/" is a directory
    bool healthy;
    const char* want;
  };
  const Case cases[] = {
      {"both markers, server up", {"preprocess.log", "planet.osm.pbf"}, true, "preprocessing"},
      {"both markers, server down", {"preprocess.log", "planet.osm.pbf"}, false, "preprocessing"},
      {"only the log", {"preprocess.log"}, true, "running"},
      {"only the extract", {"planet.osm.pbf"}, false, "starting"},
      {"empty directory", {}, true, "waiting_for_data"},
      {"only empty subdirectories", {"a/", "b/"}, true, "waiting_for_data"},
      {"a file in a subdirectory", {"a/", "a/nodes.bin"}, false, "starting"},
      {"one file, server down", {"nodes.map"}, false, "starting"},
      {"one file, server up", {"nodes.map"}, true, "running"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        std::filesystem::create_directories(dir.Join(f));
      } else {
        dir.Write(f, "x");
      }
    }
    FakeHttp http(c.healthy ? Result<HttpResponse>(Answer(200, kOverpassAnswer))
                            : Error::New("down"));
    OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem());
    EXPECT_EQ(monitor.GetStatus().status, c.want) << c.name;
  }
}

TEST(OverpassMonitor, MissingOrUnlistableDatabaseCountsAsEmpty) {
  TempDir dir;
  dir.Write("db/sub/file", "x");
  FakeHttp http(Answer(200, kOverpassAnswer));
  OverpassMonitor missing("http://x", dir.Join("nope"), dir.path(), &http, DefaultFileSystem());
  EXPECT_EQ(missing.GetStatus().status, "waiting_for_data");

  // A subdirectory that cannot be listed counts as empty.
  BrokenPaths fs({dir.Join("db/sub")});
  OverpassMonitor unlistable("http://x", dir.Join("db"), dir.path(), &http, &fs);
  EXPECT_EQ(unlistable.GetStatus().status, "waiting_for_data");
}

TEST(OverpassMonitor, StatusJsonKeepsFieldOrderAndOmitsProgress) {
  OverpassStatus s;
  s.healthy = true;
  s.status = "running";
  s.last_checked = "2026-01-02T03:04:05Z";
  EXPECT_EQ(EncodeJson(s.ToJson()),
            R"({"healthy":true,"data_timestamp":"","db_size":"","status":"running",)"
            R"("last_checked":"2026-01-02T03:04:05Z"})");
  s.preprocess_progress = 42;
  EXPECT_EQ(EncodeJson(s.ToJson()),
            R"({"healthy":true,"data_timestamp":"","db_size":"","status":"running",)"
            R"("preprocess_progress":42,"last_checked":"2026-01-02T03:04:05Z"})");
}

TEST(ImportOf, ProgressAndTimeLeft) {
  const ExtractIdentity b{.region = "b"};
  struct Case {
    const char* name;
    LoaderState state;
    std::optional<ImportView> want;
  };
  const Case cases[] = {
      {"serving", {.phase = LoaderPhase::kServing, .since = 0, .asked = b}, std::nullopt},
      {"waiting", {.phase = LoaderPhase::kWaiting}, std::nullopt},
      {"just begun",
       {.phase = LoaderPhase::kImporting, .since = 1000, .asked = b, .bytes_total = 400},
       ImportView{.region = "b", .percent = 0, .elapsed_seconds = 0}},
      {"a quarter in 10 s",
       {.phase = LoaderPhase::kImporting,
        .since = 990,
        .asked = b,
        .bytes_read = 100,
        .bytes_total = 400},
       ImportView{.region = "b", .percent = 25, .elapsed_seconds = 10, .remaining_seconds = 30}},
      {"all read, the importer finishing",
       {.phase = LoaderPhase::kImporting,
        .since = 900,
        .asked = b,
        .bytes_read = 400,
        .bytes_total = 400},
       ImportView{.region = "b", .percent = 100, .elapsed_seconds = 100, .remaining_seconds = 0}},
      {"more read than the size told",
       {.phase = LoaderPhase::kImporting,
        .since = 990,
        .asked = b,
        .bytes_read = 500,
        .bytes_total = 400},
       ImportView{.region = "b", .percent = 100, .elapsed_seconds = 10, .remaining_seconds = 0}},
      {"a clock that went back",
       {.phase = LoaderPhase::kImporting,
        .since = 2000,
        .asked = b,
        .bytes_read = 100,
        .bytes_total = 400},
       ImportView{.region = "b", .percent = 25, .elapsed_seconds = 0}},
      {"swapping",
       {.phase = LoaderPhase::kSwapping,
        .since = 998,
        .asked = b,
        .bytes_read = 400,
        .bytes_total = 400},
       ImportView{
           .region = "b", .stage = LoaderPhase::kSwapping, .percent = 100, .elapsed_seconds = 2}},
      {"failed",
       {.phase = LoaderPhase::kFailed,
        .since = 940,
        .asked = b,
        .bytes_read = 40,
        .bytes_total = 400,
        .error = "bad"},
       ImportView{.region = "b",
                  .stage = LoaderPhase::kFailed,
                  .percent = 10,
                  .elapsed_seconds = 60,
                  .error = "bad"}},
  };
  for (const Case& c : cases) {
    std::optional<ImportView> got = ImportOf(c.state, 1000);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(EncodeJson(got->ToJson()), EncodeJson(c.want->ToJson())) << c.name;
    }
  }
}

TEST(OverpassMonitor, StatusFromTheLoaderStateFile) {
  const ExtractIdentity a{.region = "a"}, b{.region = "b"};
  struct Case {
    const char* name;
    LoaderState state;
    bool healthy;
    const char* status;
    const char* json;  // after "last_checked"
  };
  const Case cases[] = {
      {"importing beside a served region",
       {.phase = LoaderPhase::kImporting,
        .since = 990,
        .asked = b,
        .served = a,
        .bytes_read = 100,
        .bytes_total = 400},
       true,
       "preprocessing",
       R"("preprocess_progress":25,"last_checked":"T","serving_region":"a","import":{"region":"b",)"
       R"("stage":"importing","percent":25,"elapsed_seconds":10,"remaining_seconds":30}})"},
      {"failed, the previous one served",
       {.phase = LoaderPhase::kFailed, .since = 1000, .asked = b, .served = a, .error = "bad"},
       true,
       "running",
       R"("last_checked":"T","serving_region":"a","import":{"region":"b","stage":"failed",)"
       R"("percent":0,"elapsed_seconds":0,"error":"bad"}})"},
      {"waiting with nothing served",
       {.phase = LoaderPhase::kWaiting},
       false,
       "waiting_for_data",
       R"("last_checked":"T"})"},
      {"serving, not answering yet",
       {.phase = LoaderPhase::kServing, .asked = a, .served = a},
       false,
       "starting",
       R"("last_checked":"T","serving_region":"a"})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("loader-state.json", FormatLoaderState(c.state));
    FakeHttp http(c.healthy ? Result<HttpResponse>(Answer(200, kOverpassAnswer))
                            : Error::New("down"));
    FixedClock clock(1000);
    OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem(), &clock);
    OverpassStatus s = monitor.GetStatus();
    EXPECT_EQ(s.status, c.status) << c.name;
    s.last_checked = "T";
    std::string json = EncodeJson(s.ToJson());
    EXPECT_TRUE(json.ends_with(c.json)) << c.name << ": " << json;
  }
}

// The loader rewrites its state file every 2 s or so while it imports: one
// left unwritten for over a minute (the Overpass container down) is not a
// live import but a loader that has not reported since.
TEST(OverpassMonitor, AnImportUnreportedForLongIsNotShownAsRunning) {
  const ExtractIdentity a{.region = "a"}, b{.region = "b"};
  const LoaderState importing{.phase = LoaderPhase::kImporting,
                              .since = 1000,
                              .asked = b,
                              .served = a,
                              .bytes_read = 100,
                              .bytes_total = 400};
  LoaderState swapping = importing, serving = importing, failed = importing, first = importing;
  swapping.phase = LoaderPhase::kSwapping;
  serving.phase = LoaderPhase::kServing;
  failed.phase = LoaderPhase::kFailed;
  first.served.reset();
  struct Case {
    const char* name;
    const LoaderState& state;
    int64_t age;  // of the file, in seconds
    const char* status;
    bool import_shown;
  };
  const Case cases[] = {
      {"just written", importing, 0, "preprocessing", true},
      {"a clock behind the file", importing, -30, "preprocessing", true},
      {"59 s", importing, 59, "preprocessing", true},
      {"60 s", importing, 60, "preprocessing", true},
      {"61 s", importing, 61, "starting", false},
      {"an hour", importing, 3600, "starting", false},
      {"an hour, swapping", swapping, 3600, "starting", false},
      {"an hour, nothing served before", first, 3600, "waiting_for_data", false},
      // Serving and failed are not rewritten while nothing changes.
      {"an hour, serving", serving, 3600, "starting", false},
      {"an hour, failed", failed, 3600, "starting", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.Write("loader-state.json", FormatLoaderState(c.state));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    FixedClock clock(st.st_mtime + c.age);
    FakeHttp http(Error::New("down"));
    OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem(), &clock);
    OverpassStatus s = monitor.GetStatus();
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.import.has_value(), c.import_shown) << c.name;
    EXPECT_EQ(s.serving_region, c.state.served ? "a" : "") << c.name;
    const bool silent = c.state.Importing() && c.age > 60;
    EXPECT_EQ(s.loader_silent_since, silent ? UtcRFC3339(st.st_mtime) : "") << c.name;
    EXPECT_EQ(s.preprocess_progress, c.import_shown && c.state.Importing() ? 25 : 0) << c.name;
  }
}

TEST(OverpassMonitor, StatusJsonTellsWhenTheLoaderWentSilentLast) {
  OverpassStatus s;
  s.status = "starting";
  s.last_checked = "2026-01-02T03:04:05Z";
  s.serving_region = "a";
  s.loader_silent_since = "2026-01-02T02:00:00Z";
  EXPECT_EQ(EncodeJson(s.ToJson()),
            R"({"healthy":false,"data_timestamp":"","db_size":"","status":"starting",)"
            R"("last_checked":"2026-01-02T03:04:05Z","serving_region":"a",)"
            R"("loader_silent_since":"2026-01-02T02:00:00Z"})");
}

TEST(ReplicationOf, LagAndStateOfTheServedDatabasesUpdates) {
  const ReplicationStatus behind{.base_url = "http://h/t-updates/",
                                 .sequence = 4001,
                                 .timestamp = "2026-12-16T20:21:02Z",
                                 .upstream_sequence = 4003,
                                 .upstream_timestamp = "2026-12-18T20:21:02Z",
                                 .last_applied = 1797366062,
                                 .next_check = 1797369662};
  ReplicationStatus stopped = behind;
  stopped.health = ReplicationHealth::kStopped;
  stopped.error = "the updates directory went back from change 4001 to 12";
  ReplicationStatus fresh = behind;  // nothing applied since the import, nothing looked at yet
  fresh.last_applied = 0;
  fresh.upstream_sequence = 0;
  fresh.upstream_timestamp = "";
  ReplicationStatus garbled = behind;
  garbled.upstream_timestamp = "soon";
  struct Case {
    const char* name;
    LoaderPhase phase;
    std::optional<ReplicationStatus> replication;
    const char* json;  // "" for none
  };
  const Case cases[] = {
      {"two days behind", LoaderPhase::kServing, behind,
       R"({"sequence":4001,"upstream_sequence":4003,"lag_seconds":172800,)"
       R"("last_applied":"2026-12-15T20:21:02Z","state":"ok","next_check":"2026-12-15T21:21:02Z"})"},
      {"stopped", LoaderPhase::kServing, stopped,
       R"({"sequence":4001,"upstream_sequence":4003,"lag_seconds":172800,)"
       R"("last_applied":"2026-12-15T20:21:02Z","state":"stopped",)"
       R"("error":"the updates directory went back from change 4001 to 12"})"},
      {"nothing known yet", LoaderPhase::kServing, fresh,
       R"({"sequence":4001,"upstream_sequence":4001,"lag_seconds":0,"state":"ok",)"
       R"("next_check":"2026-12-15T21:21:02Z"})"},
      {"a timestamp that is not one", LoaderPhase::kServing, garbled,
       R"({"sequence":4001,"upstream_sequence":4003,"lag_seconds":0,)"
       R"("last_applied":"2026-12-15T20:21:02Z","state":"ok","next_check":"2026-12-15T21:21:02Z"})"},
      {"no updates directory", LoaderPhase::kServing, std::nullopt, ""},
      {"a new region is imported", LoaderPhase::kImporting, behind, ""},
  };
  for (const Case& c : cases) {
    LoaderState state{.phase = c.phase, .replication = c.replication};
    std::optional<ReplicationView> view = ReplicationOf(state);
    EXPECT_EQ(view ? EncodeJson(view->ToJson()) : "", c.json) << c.name;
  }
}

TEST(OverpassMonitor, DirectorySizeCountsFilesAndLinksWithoutFollowing) {
  TempDir dir;
  dir.Write("db/a", std::string(1000, 'x'));
  dir.Write("db/sub/b", std::string(600, 'x'));
  dir.Write("elsewhere/big", std::string(5000, 'x'));
  // A link counts with its own size (the length of its target text).
  std::string target = dir.Join("elsewhere");
  std::filesystem::create_symlink(target, dir.Join("db/link"));
  FakeHttp http(Error::New("down"));
  OverpassMonitor monitor("http://x", dir.Join("db"), dir.Join("nope"), &http, DefaultFileSystem());
  EXPECT_EQ(monitor.GetDBSize(), formatSize(1600 + static_cast<int64_t>(target.size())));
  EXPECT_EQ(monitor.GetDownloadsSize(), "unknown");

  BrokenPaths fs({dir.Join("db/sub")});
  OverpassMonitor broken("http://x", dir.Join("db"), dir.Join("elsewhere"), &http, &fs);
  EXPECT_EQ(broken.GetDBSize(), "unknown");
  EXPECT_EQ(broken.GetDownloadsSize(), "4.88 KB");
}

TEST(OverpassMonitor, LogsKeepTheLastHundredElementsOfEachFile) {
  TempDir dir;
  std::string many;
  for (int i = 1; i <= 250; ++i) many += "line " + std::to_string(i) + "\n";
  dir.Write("preprocess.log", many);
  dir.Write("changes.log", "");
  dir.Write("update.log", "a\r\nb");
  FakeHttp http(Error::New("down"));
  OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem());
  std::vector<std::string> logs = monitor.GetLogs();
  ASSERT_EQ(logs.size(), 100u + 1u + 2u);
  EXPECT_EQ(logs.front(), "line 152");
  EXPECT_EQ(logs[98], "line 250");
  EXPECT_EQ(logs[99], "");   // the preprocess log's final line feed
  EXPECT_EQ(logs[100], "");  // the empty changes log
  EXPECT_EQ(logs[101], "a\r");
  EXPECT_EQ(logs[102], "b");
}

TEST(OverpassMonitor, LogsReadOnlyTheEndOfLargeFiles) {
  TempDir dir;
  // A progress meter of 1 MB on one line, ended by a line feed.
  std::string progress;
  for (int i = 0; progress.size() < (1 << 20); ++i) progress += "[" + std::to_string(i) + "]\r";
  dir.Write("preprocess.log", progress + "[done]\n");
  dir.Write("changes.log", std::string(5000, 'x'));
  // 20 MB of numbered lines.
  std::string lines;
  int count = 0;
  while (lines.size() < (20 << 20)) lines += "line " + std::to_string(++count) + "\n";
  dir.Write("update.log", lines);

  RecordingReads fs;
  FakeHttp http(Error::New("down"));
  OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, &fs);
  std::vector<std::string> logs = monitor.GetLogs();
  ASSERT_EQ(logs.size(), 2u + 1u + 100u);
  EXPECT_EQ(logs[0], "[done]");
  EXPECT_EQ(logs[1], "");
  EXPECT_EQ(logs[2], std::string(2000, 'x'));
  EXPECT_EQ(logs[3], "line " + std::to_string(count - 98));
  EXPECT_EQ(logs[101], "line " + std::to_string(count));
  EXPECT_EQ(logs[102], "");

  ASSERT_EQ(fs.reads.size(), 3u);
  for (const auto& [path, max_bytes] : fs.reads) EXPECT_EQ(max_bytes, 256u << 10) << path;
}

TEST(OverpassMonitor, LogsPlaceholderOnlyWhenNothingIsReadable) {
  TempDir dir;
  FakeHttp http(Error::New("down"));
  OverpassMonitor none("http://x", dir.path(), dir.path(), &http, DefaultFileSystem());
  const std::vector<std::string> placeholder{
      "No logs available yet. Overpass may still be initializing."};
  EXPECT_EQ(none.GetLogs(), placeholder);

  // A directory in a log's place cannot be read, so it is skipped too.
  std::filesystem::create_directory(dir.Join("changes.log"));
  EXPECT_EQ(none.GetLogs(), placeholder);
  std::filesystem::remove(dir.Join("changes.log"));

  dir.Write("update.log", "");
  EXPECT_EQ(none.GetLogs(), std::vector<std::string>{""});

  dir.Write("changes.log", "kept\n");
  BrokenPaths fs({dir.Join("update.log")});
  OverpassMonitor unreadable("http://x", dir.path(), dir.path(), &http, &fs);
  EXPECT_EQ(unreadable.GetLogs(), (std::vector<std::string>{"kept", ""}));
}

TEST(OverpassMonitor, LogsPlantedAsLinksOrFifosAreNotShown) {
  TempDir dir;
  // Another container that writes the database directory links a log to
  // the state file, or leaves a FIFO that no one writes.
  dir.Write("region.json", "[{\"proxy\":\"http://u:secret@proxy\"}]");
  std::filesystem::create_symlink(dir.Join("region.json"), dir.Join("update.log"));
  ASSERT_EQ(mkfifo(dir.Join("changes.log").c_str(), 0600), 0);
  dir.Write("preprocess.log", "shown\n");
  FakeHttp http(Error::New("down"));
  OverpassMonitor monitor("http://x", dir.path(), dir.path(), &http, DefaultFileSystem());
  EXPECT_EQ(monitor.GetLogs(), (std::vector<std::string>{"shown", ""}));
}

}  // namespace
}  // namespace mapkeeper
