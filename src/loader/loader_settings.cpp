/*
 * Builds the loader's settings by laying the environment's values over the defaults in
 * LoaderSettings. A table pairs each variable with a small reader that stores its value; the
 * on/off and numeric readers check it first through OnOff, Seconds and Megabytes. The first value
 * refused ends the reading with its error, so a caller gets either complete settings or none.
 */
#include "loader/loader_settings.h"

#include <charconv>

namespace mapkeeper {
namespace {

Status OnOff(const char* name, const std::string& value, bool* out) {
  if (value == "on" || value == "off") {
    *out = value == "on";
    return {};
  }
  return Error::New(std::string(name) + " must be \"on\" or \"off\", not \"" + value + "\"");
}

// A whole number from "least" to "most" into "out"; otherwise the error
// names the variable, the unit and the value.
Status WholeNumber(const char* name, const std::string& value, const char* unit, int64_t least,
                   int64_t most, int64_t* out) {
  // Parsing must use up the whole text: "1h" yields 1 but stops at the "h", so it is refused, as
  // are an empty text, a leading space or plus sign, and a number beyond 64 bits. "out" keeps its
  // default on each of these.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc() && end == value.data() + value.size() && n >= least && n <= most) {
    *out = n;
    return {};
  }
  return Error::New(std::string(name) + " must be a number of " + unit + " from " +
                    std::to_string(least) + " to " + std::to_string(most) + ", not \"" + value +
                    "\"");
}

// The upper bound is a week, 604800 seconds. As the lower bound for updates is 10, an explicit "0"
// is refused; the default 0 is had by leaving the variable unset.
Status Seconds(const char* name, const std::string& value, int64_t least, int64_t* out) {
  return WholeNumber(name, value, "seconds", least, 7 * 86400, out);
}

// At most 1048576 megabytes, which still fits 64 bits when the loader shifts it left by 20 to get
// bytes.
Status Megabytes(const char* name, const std::string& value, int64_t* out) {
  return WholeNumber(name, value, "megabytes", 1, int64_t{1} << 20, out);
}

}  // namespace

Result<LoaderSettings> ReadLoaderSettings(const Environment& env) {
  // The readers below hold references to this object, so they are usable only within this call.
  LoaderSettings s;
  // Each setting's action when it is set.
  const std::pair<const char*, std::function<Status(const std::string&)>> readers[] = {
      {"OVERPASS_DB_ROOT", [&](const std::string& v) { s.db_root = v; return Status(); }},
      {"OVERPASS_DOWNLOADS_PATH", [&](const std::string& v) { s.downloads_root = v; return Status(); }},
      {"OVERPASS_SHM_FILE", [&](const std::string& v) { s.shm_file = v; return Status(); }},
      {"OVERPASS_FLUSH_SIZE", [&](const std::string& v) { s.flush_size = v; return Status(); }},
      {"OVERPASS_META", [&](const std::string& v) { s.meta = v; return Status(); }},
      {"OVERPASS_UPDATES", [&](const std::string& v) { return OnOff("OVERPASS_UPDATES", v, &s.updates); }},
      {"OVERPASS_UPDATE_INTERVAL",
       [&](const std::string& v) { return Seconds("OVERPASS_UPDATE_INTERVAL", v, 10, &s.update_interval); }},
      {"OVERPASS_AREAS", [&](const std::string& v) { return OnOff("OVERPASS_AREAS", v, &s.areas); }},
      {"OVERPASS_AREA_RULES", [&](const std::string& v) { s.area_rules = v; return Status(); }},
      {"OVERPASS_AREA_INTERVAL",
       [&](const std::string& v) { return Seconds("OVERPASS_AREA_INTERVAL", v, 60, &s.area_interval); }},
      {"OVERPASS_AREAS_SHM_FILE", [&](const std::string& v) { s.areas_shm_file = v; return Status(); }},
      {"OVERPASS_MAX_CHANGE_MB",
       [&](const std::string& v) { return Megabytes("OVERPASS_MAX_CHANGE_MB", v, &s.max_change_mb); }},
  };
  for (const auto& [name, read] : readers) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') continue;
    if (Status st = read(value); !st.ok()) return st.error();
  }
  return s;
}

}  // namespace mapkeeper
