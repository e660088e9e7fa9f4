// region.conf: what the service asks the Overpass container to serve. The
// service writes it into the database directory at every activation (with
// preprocess.sh beside it for a PBF extract); the container's region loader
// reads it at every start of the dispatcher. This module is the one writer
// and the one reader of the format on both sides.
//
// The format is shell variable assignments: values written inside double
// quotes so a POSIX shell assigns exactly them and runs nothing, read back
// by a line reader that takes hand-written files too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mapkeeper {

// The preprocessing script written beside region.conf for a PBF extract
// (344 bytes). The loader recognises it by these exact bytes and streams the
// extract into the importer instead of running it.
extern const std::string_view kPreprocessScript;
// Where region.conf names the script (inside the Overpass container).
inline constexpr std::string_view kPreprocessScriptPath = "/db/preprocess.sh";

// The variables of region.conf.
struct RegionConf {
  std::string region_id;          // REGION_ID
  std::string region_name;        // REGION_NAME
  std::string planet_url;         // OVERPASS_PLANET_URL: "file://" and the extract's path
  std::string diff_url;           // OVERPASS_DIFF_URL, possibly empty
  std::string planet_preprocess;  // OVERPASS_PLANET_PREPROCESS; empty when absent
};

// The file's bytes: two comment lines, then REGION_ID, REGION_NAME,
// OVERPASS_PLANET_URL and OVERPASS_DIFF_URL, then OVERPASS_PLANET_PREPROCESS
// only when "conf" names a script; each a shellAssignment.
std::string FormatRegionConf(const RegionConf& conf);

// The variables read back from "text" by parseShellVars; a missing one is
// empty.
RegionConf ReadRegionConf(std::string_view text);

// The lines of "text", split at LF; one CR right before an LF is dropped.
// Empty lines count; after the last LF, the rest is one more line if it is
// not empty, taken unchanged.
std::vector<std::string> splitLines(std::string_view text);

// The assignments NAME=VALUE of "text". Per line: blanks (spaces, tabs)
// around it are ignored; empty lines, "#" comments and lines without "="
// are skipped; name and value are trimmed of blanks. A value of two or more
// characters enclosed in double or single quotes loses them, and inside
// double quotes a backslash before \ " $ or ` is dropped. Nothing else is
// interpreted. A later line wins over an earlier one of the same name.
std::map<std::string, std::string> parseShellVars(std::string_view text);

// NAME="VALUE" and a line feed, with \ " $ and ` of the value escaped by a
// backslash.
std::string shellAssignment(std::string_view name, std::string_view value);

}  // namespace mapkeeper
