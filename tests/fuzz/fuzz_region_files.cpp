// The two files the region manager reads back, which a person may have
// edited: region.conf through the shell-variable reader, and region.json
// through the region state reader. Any bytes must be read or refused
// cleanly, and what the writers make of the result must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "region/region_state.h"
#include "overpass/region_conf.h"

namespace mk = mapkeeper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  for (const auto& [name, value] : mk::parseShellVars(text)) {
    if (value.find('\n') != std::string::npos) continue;  // refused before it is ever written
    if (mk::parseShellVars(mk::shellAssignment(name, value)).at(name) != value) std::abort();
  }

  mk::Result<mk::Json> json = mk::ParseJson(text);
  if (!json.ok() || !json->is_array()) return 0;
  mk::Json written = mk::Json::array();
  for (const mk::Json& entry : *json) {
    mk::Result<mk::RegionState> r = mk::RegionState::FromJson(entry);
    if (!r.ok()) return 0;
    written.push_back(r->ToJson(mk::RegionState::Secrets::kKept));
  }
  mk::Result<mk::Json> again = mk::ParseJson(mk::EncodeJsonIndented(written));
  if (!again.ok()) std::abort();
  for (size_t i = 0; i < again->size(); ++i) {
    mk::Result<mk::RegionState> r = mk::RegionState::FromJson((*again)[i]);
    if (!r.ok() ||
        mk::EncodeJson(r->ToJson(mk::RegionState::Secrets::kKept)) != mk::EncodeJson(written[i]))
      std::abort();
  }
  return 0;
}
