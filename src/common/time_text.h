// The current time as text, for log lines, reply headers and records.
#pragma once

#include <string>

namespace mapkeeper {

enum class Zone { kLocal, kUtc };

// Now, formatted by the strftime pattern "format" (day and month names in
// English, whatever the environment's locale).
std::string FormatNow(const char* format, Zone zone);

// Now in local time, RFC 3339 to the second: "2026-12-15T09:30:00+08:00",
// with "Z" in place of a zero offset.
std::string LocalRFC3339Now();

}  // namespace mapkeeper
