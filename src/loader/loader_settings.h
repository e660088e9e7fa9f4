// The region loader's settings, read from its environment (an empty value
// counts as unset).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace mapkeeper {

struct LoaderSettings {
  std::string db_root = "/db";                       // OVERPASS_DB_ROOT
  std::string downloads_root = "/downloads";         // OVERPASS_DOWNLOADS_PATH
  std::string shm_file = "/dev/shm/osm3s_osm_base";  // OVERPASS_SHM_FILE
  std::string flush_size = "1";                      // OVERPASS_FLUSH_SIZE
  std::string meta = "yes";                          // OVERPASS_META: yes, attic or no
  bool updates = true;                               // OVERPASS_UPDATES: on or off
  int64_t update_interval = 0;                       // OVERPASS_UPDATE_INTERVAL; 0: by the stream
  bool areas = true;                                 // OVERPASS_AREAS: on or off
  std::string area_rules = "/opt/overpass/rules/areas.osm3s";  // OVERPASS_AREA_RULES
  int64_t area_interval = 86400;  // OVERPASS_AREA_INTERVAL: rebuilt at most once in this long
  std::string areas_shm_file = "/dev/shm/osm3s_areas";  // OVERPASS_AREAS_SHM_FILE
  int64_t max_change_mb = 4096;  // OVERPASS_MAX_CHANGE_MB: one change, downloaded or unpacked
};

// The value of a variable, or null when it is not set.
using Environment = std::function<const char*(const char* name)>;

// The settings "env" gives, over the defaults. Errors name the variable
// and its value: 'OVERPASS_UPDATES must be "on" or "off", not "yes"',
// 'OVERPASS_UPDATE_INTERVAL must be a number of seconds from 10 to 604800,
// not "1h"' (OVERPASS_AREA_INTERVAL alike, from 60), 'OVERPASS_MAX_CHANGE_MB
// must be a number of megabytes from 1 to 1048576, not "4G"'.
Result<LoaderSettings> ReadLoaderSettings(const Environment& env);

}  // namespace mapkeeper
