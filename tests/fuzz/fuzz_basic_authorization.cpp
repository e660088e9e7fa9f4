// Authorization header values as any client may send them: decoding must
// never fail badly, must yield a text holding ":", and what it yields must
// decode the same once encoded again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/login.h"
#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> pair = mapkeeper::DecodeBasicAuthorization(value);
  if (!pair) return 0;
  if (pair->find(':') == std::string::npos || pair->size() > size) std::abort();
  std::string again = "Basic " + mapkeeper::EncodeBase64(*pair);
  if (mapkeeper::DecodeBasicAuthorization(again) != pair) std::abort();
  return 0;
}
