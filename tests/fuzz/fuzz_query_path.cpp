// Request paths as any client may send them (decoded): a path taken as a
// query's must name a plain program, whose upstream path can only be
// "/api/NAME", and a key that holds no "/".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/query_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  std::optional<mapkeeper::QueryPath> query = mapkeeper::ParseQueryPath(path);
  if (!query) return 0;
  if (query->program.empty() ||
      query->program.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_-") != std::string::npos) {
    std::abort();
  }
  if (query->key && (query->key->empty() || query->key->find('/') != std::string::npos)) {
    std::abort();
  }
  std::string again = (query->key ? "/k/" + *query->key : "") + "/api/" + query->program;
  if (again != path) std::abort();
  return 0;
}
