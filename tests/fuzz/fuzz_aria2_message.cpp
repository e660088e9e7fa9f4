// Messages from aria2: any bytes decode as a reply or fail cleanly; what
// decodes is JSON to the system's other parser as well; a reply's result is
// JSON again; download records read from it write back out as JSON, and a
// name filled from a path is that path's last element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aria2/download_info.h"
#include "aria2/rpc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mapkeeper::RpcReader reader;
  std::string_view message(reinterpret_cast<const char*>(data), size);
  mapkeeper::Result<mapkeeper::RpcResponse> reply = reader.Decode(message);
  if (!reply.ok()) return 0;
  if (!mapkeeper::ParseJson(message).ok()) std::abort();
  if (reply->result.empty()) return 0;
  if (!mapkeeper::ParseJson(reply->result.Text()).ok()) std::abort();
  mapkeeper::Result<std::vector<mapkeeper::DownloadInfo>> list = reply->result.ReadDownloads();
  if (!list.ok()) return 0;
  for (mapkeeper::DownloadInfo& d : *list) {
    bool fills = d.name.empty() && d.files && !d.files->empty() && !d.files->front().path.empty();
    d.FillNameFromFirstFile();
    if (fills && (d.name.empty() || (d.name != "/" && d.name.find('/') != std::string::npos))) {
      std::abort();
    }
    mapkeeper::JsonWriter out;
    d.WriteJson(out);
    if (!mapkeeper::ParseJson(out.text()).ok()) std::abort();
  }
  return 0;
}
