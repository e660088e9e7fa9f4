// The region loader's state file, written by another container and read by
// the service at every status request: any bytes must be read or refused
// cleanly, and a state read must write back to text that reads the same.
// The loader's marker of a served database is read here too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "loader/loader_plan.h"
#include "overpass/loader_state.h"
#include "overpass/overpass_monitor.h"

namespace mk = mapkeeper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  mk::ExtractIdentity marker = mk::ParseMarker(text);
  if (marker.region.find('\n') == std::string::npos && marker.url.find('\n') == std::string::npos &&
      marker.region.find('\r') == std::string::npos && marker.url.find('\r') == std::string::npos &&
      !(mk::ParseMarker(mk::FormatMarker(marker)) == marker)) {
    std::abort();
  }

  mk::Result<mk::LoaderState> state = mk::ParseLoaderState(text);
  if (!state.ok()) return 0;
  mk::Result<mk::LoaderState> again = mk::ParseLoaderState(mk::FormatLoaderState(*state));
  if (!again.ok() || !(*again == *state)) std::abort();
  (void)mk::ImportOf(*state, 1765860000);
  return 0;
}
