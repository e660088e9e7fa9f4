// The shell-variable file format of region.conf: values written inside
// double quotes so a POSIX shell assigns exactly them and runs nothing, and
// a line reader that takes such files back, hand-written ones included.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mapkeeper {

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
