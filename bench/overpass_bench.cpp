// The status endpoint walks the whole database directory on every poll;
// this measures that walk over a tree shaped like an Overpass database, and
// the whole status (probe refused at once) with and without the loader's
// state file beside it: reading that file must cost the poll nothing that
// shows beside the walk.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "overpass/overpass_monitor.h"

namespace mapkeeper {
namespace {

class NoServer final : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest&) override { return Error::New("no server"); }
};

void BM_DatabaseSize(benchmark::State& state) {
  char tmpl[] = "/tmp/mapkeeper-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  const int kDirs = 10;
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < state.range(0) / kDirs; ++f)
      std::ofstream(dir + "/f" + std::to_string(f)) << "x";
  }
  NoServer http;
  OverpassMonitor monitor("http://127.0.0.1:1", root, root, &http, DefaultFileSystem());
  for (auto _ : state) benchmark::DoNotOptimize(monitor.GetDBSize());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DatabaseSize)->Arg(1000)->Arg(10000);

// Arg: 1 with the state file of an import in progress, 0 without.
void BM_StatusWithLoaderState(benchmark::State& state) {
  char tmpl[] = "/tmp/mapkeeper-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  for (int f = 0; f < 1000; ++f) std::ofstream(root + "/f" + std::to_string(f)) << "x";
  if (state.range(0) == 1) {
    LoaderState importing{.phase = LoaderPhase::kImporting,
                          .since = 1765860000,
                          .asked = ExtractIdentity{.region = "b", .url = "file:///d/b.osm.pbf"},
                          .served = ExtractIdentity{.region = "a", .url = "file:///d/a.osm.pbf"},
                          .bytes_read = 1 << 20,
                          .bytes_total = 4 << 20};
    std::ofstream(root + "/loader-state.json") << FormatLoaderState(importing);
  }
  NoServer http;
  OverpassMonitor monitor("http://127.0.0.1:1", root, root, &http, DefaultFileSystem());
  for (auto _ : state) benchmark::DoNotOptimize(monitor.GetStatus());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StatusWithLoaderState)->Arg(0)->Arg(1);

}  // namespace
}  // namespace mapkeeper

BENCHMARK_MAIN();
