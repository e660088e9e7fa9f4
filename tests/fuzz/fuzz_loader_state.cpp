// The region loader's state file, written by another container and read by
// the service at every status request: any bytes must be read or refused
// cleanly, and a state read must write back to text that reads the same.
// The loader's own inputs are read here too: the marker of a served
// database, its record of the last change applied, an updates directory's
// points (from the network) and an extract's header as osmium prints it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/time_text.h"
#include "loader/loader_plan.h"
#include "loader/update_plan.h"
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

  if (mk::Result<mk::ReplicationPoint> point = mk::ParsePoint(text); point.ok()) {
    if (!mk::UtcSeconds(point->timestamp)) std::abort();
    (void)mk::SequencePath(point->sequence);
  }
  if (std::optional<mk::ReplicationRecord> record = mk::ParseRecord(text)) {
    if (record->base_url.find_first_of("\r\n") == std::string::npos &&
        mk::ParseRecord(mk::FormatRecord(*record)) != record) {
      std::abort();
    }
  }
  (void)mk::HeaderPoint(text);
  if (std::optional<std::string> time = mk::HeaderTimestamp(text); time && !mk::UtcSeconds(*time)) {
    std::abort();
  }

  mk::Result<mk::LoaderState> state = mk::ParseLoaderState(text);
  if (!state.ok()) return 0;
  mk::Result<mk::LoaderState> again = mk::ParseLoaderState(mk::FormatLoaderState(*state));
  if (!again.ok() || !(*again == *state)) std::abort();
  (void)mk::ImportOf(*state, 1765860000);
  if (std::optional<mk::ReplicationView> view = mk::ReplicationOf(*state)) (void)view->ToJson();
  return 0;
}
