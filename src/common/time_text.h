// The current time as text, for log lines, reply headers and records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mapkeeper {

enum class Zone { kLocal, kUtc };

// Now, formatted by the strftime pattern "format" (day and month names in
// English, whatever the environment's locale).
std::string FormatNow(const char* format, Zone zone);

// Now in local time, RFC 3339 to the second: "2026-12-15T09:30:00+08:00",
// with "Z" in place of a zero offset.
std::string LocalRFC3339Now();

// Unix time "seconds" in UTC, RFC 3339 to the second:
// "2026-12-16T20:21:02Z".
std::string UtcRFC3339(int64_t seconds);

// The Unix time of an RFC 3339 UTC timestamp to the second,
// "YYYY-MM-DDTHH:MM:SSZ" exactly; nothing for any other text.
std::optional<int64_t> UtcSeconds(std::string_view timestamp);

}  // namespace mapkeeper
