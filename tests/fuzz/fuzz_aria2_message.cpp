// Messages from aria2: any bytes decode as a reply or fail cleanly; a
// reply's result is JSON again; download records read from it write back
// out, and a name filled from a path is that path's last element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aria2/download_info.h"
#include "aria2/rpc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  mapkeeper::Result<mapkeeper::RpcResponse> reply = mapkeeper::RpcResponse::Decode(message);
  if (!reply.ok() || reply->result.empty()) return 0;
  mapkeeper::Result<mapkeeper::Json> result = mapkeeper::ParseJson(reply->result);
  if (!result.ok()) std::abort();
  if (!result->is_array()) return 0;
  for (const mapkeeper::Json& entry : *result) {
    mapkeeper::Result<mapkeeper::DownloadInfo> d = mapkeeper::DownloadInfo::FromJson(entry);
    if (!d.ok()) continue;
    bool fills =
        d->name.empty() && d->files && !d->files->empty() && !d->files->front().path.empty();
    d->FillNameFromFirstFile();
    if (fills && (d->name.empty() || (d->name != "/" && d->name.find('/') != std::string::npos))) {
      std::abort();
    }
    if (!mapkeeper::ParseJson(mapkeeper::EncodeJson(d->ToJson())).ok()) std::abort();
  }
  return 0;
}
