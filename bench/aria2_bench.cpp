// The service's own work for the download list: reading aria2's reply to
// tellWaiting or tellStopped (100 full status objects, as aria2 writes
// them) into records, and writing the records out as the reply's JSON.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "aria2/rpc_message.h"

namespace mapkeeper {
namespace {

// One of aria2's status objects for a download that failed, keys sorted
// and "/" escaped as aria2 writes them; "%d" becomes the entry's number.
const char kEntry[] =
    R"({"completedLength":"0","connections":"0","dir":"\/var\/lib\/mapkeeper\/downloads",)"
    R"("downloadSpeed":"0","errorCode":"3","errorMessage":"Resource not found",)"
    R"("files":[{"completedLength":"0","index":"1","length":"0",)"
    R"("path":"\/var\/lib\/mapkeeper\/downloads\/europe-latest-%d.osm.pbf","selected":"true",)"
    R"("uris":[{"status":"used","uri":"http:\/\/127.0.0.1:8080\/europe-latest-%d.osm.pbf"}]}],)"
    R"("gid":"2089b05ecca3d8%02d","numPieces":"0","pieceLength":"1048576","status":"error",)"
    R"("totalLength":"0","uploadLength":"0","uploadSpeed":"0"})";

std::string Reply(int entries) {
  std::string text = R"({"id":7,"jsonrpc":"2.0","result":[)";
  for (int i = 0; i < entries; ++i) {
    char entry[sizeof kEntry + 16];
    std::snprintf(entry, sizeof entry, kEntry, i, i, i % 100);
    if (i > 0) text += ',';
    text += entry;
  }
  return text + "]}";
}

void BM_ReadDownloads(benchmark::State& state) {
  const std::string reply = Reply(100);
  RpcReader reader;
  for (auto _ : state) {
    Result<RpcResponse> r = reader.Decode(reply);
    Result<std::vector<DownloadInfo>> list = r->result.ReadDownloads();
    benchmark::DoNotOptimize(list->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadDownloads);

void BM_WriteDownloads(benchmark::State& state) {
  RpcReader reader;
  std::vector<DownloadInfo> list = *reader.Decode(Reply(100))->result.ReadDownloads();
  for (DownloadInfo& d : list) d.FillNameFromFirstFile();
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter out(320 * list.size());
    out.BeginArray();
    for (const DownloadInfo& d : list) d.WriteJson(out);
    out.EndArray();
    bytes += out.text().size();
    benchmark::DoNotOptimize(out.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteDownloads);

}  // namespace
}  // namespace mapkeeper

BENCHMARK_MAIN();
