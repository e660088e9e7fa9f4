// Request bodies and peer messages: the reader must reject or accept any
// bytes cleanly, and what the encoder writes must read back as the same
// value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string url, proxy;
  bool planet = false;
  mapkeeper::JsonFields fields;
  fields.Text("url", &url).Text("proxy", &proxy).Flag("is_planet", &planet);
  (void)mapkeeper::DecodeJsonBody(body, fields);

  mapkeeper::Result<mapkeeper::Json> value = mapkeeper::ParseJson(body);
  if (!value.ok()) return 0;
  std::string encoded = mapkeeper::EncodeJson(*value);
  mapkeeper::Result<mapkeeper::Json> again = mapkeeper::ParseJson(encoded);
  if (!again.ok()) std::abort();
  // Numbers may change spelling (1.0 becomes 1), so compare the encodings.
  if (mapkeeper::EncodeJson(*again) != encoded) std::abort();
  return 0;
}
