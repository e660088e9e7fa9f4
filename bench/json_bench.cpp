// Encoding cost of the largest reply the console polls for: a download list
// of 100 entries with several files each.

#include <benchmark/benchmark.h>

#include "common/json.h"

namespace mapkeeper {
namespace {

// All entries are identical, so the encoded size depends only on the two counts. Lengths and
// speeds are strings, as in aria2's own replies.
Json DownloadList(int entries, int files) {
  Json list = Json::array();
  for (int i = 0; i < entries; ++i) {
    Json d = Json::object();
    d["gid"] = "4e4f43e509b543ab";
    d["status"] = "active";
    d["name"] = "europe-latest.osm.pbf";
    d["totalLength"] = "32000000000";
    d["completedLength"] = "1234567890";
    d["downloadSpeed"] = "1048576";
    d["uploadSpeed"] = "0";
    d["connections"] = "1";
    d["dir"] = "/downloads";
    Json fs = Json::array();
    for (int f = 0; f < files; ++f)
      fs.push_back({{"path", "/downloads/europe-latest.osm.pbf"}, {"length", "32000000000"}});
    d["files"] = fs;
    list.push_back(d);
  }
  return SortedObject({{"active", list}, {"stopped", Json::array()}, {"waiting", Json::array()}});
}

void BM_EncodeDownloadList(benchmark::State& state) {
  // Built before the loop, so that only the encoding is timed; the argument is the number of files
  // in each entry.
  Json body = DownloadList(100, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = EncodeJson(body);
    // Summed from the real output, so the reported throughput is per byte of JSON written.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// With 100 entries, 1 gives 100 file objects in the body and 20 gives 2000.
BENCHMARK(BM_EncodeDownloadList)->Arg(1)->Arg(20);

void BM_DecodeRequestBody(benchmark::State& state) {
  const std::string body =
      R"({"region_id":"germany-latest","name":"德国","name_en":"Germany",)"
      R"("planet_url":"https://example.org/europe/germany-latest.osm.pbf","proxy":""})";
  for (auto _ : state) {
    // Declared inside the loop, so each pass starts from empty strings and its time includes
    // setting up the fields, as for a real request. The fields are given pointers to these
    // strings, which must therefore outlive the decoding.
    std::string id, name, name_en, url, proxy;
    JsonFields fields;
    fields.Text("region_id", &id)
        .Text("name", &name)
        .Text("name_en", &name_en)
        .Text("planet_url", &url)
        .Text("proxy", &proxy);
    benchmark::DoNotOptimize(DecodeJsonBody(body, fields).ok());
  }
}
BENCHMARK(BM_DecodeRequestBody);

}  // namespace
}  // namespace mapkeeper

BENCHMARK_MAIN();
