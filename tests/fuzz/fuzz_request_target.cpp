// Request targets as any client may send them: parsing must never fail
// badly, and the clean form must be stable and rooted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  std::string path, query;
  if (!mapkeeper::ParseTarget(target, &path, &query)) return 0;
  std::string clean = mapkeeper::CleanPath(path);
  if (clean.empty() || clean.front() != '/') std::abort();
  if (mapkeeper::CleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/../") != std::string::npos)
    std::abort();
  return 0;
}
