#include "common/time_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace mapkeeper {
namespace {

std::tm Now(Zone zone) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (zone == Zone::kUtc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
  return parts;
}

std::string Format(const char* format, const std::tm& parts) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

}  // namespace

std::string FormatNow(const char* format, Zone zone) { return Format(format, Now(zone)); }

std::string LocalRFC3339Now() {
  std::tm local = Now(Zone::kLocal);
  std::string text = Format("%Y-%m-%dT%H:%M:%S", local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return text + zone;
}

std::string UtcRFC3339(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  return Format("%Y-%m-%dT%H:%M:%SZ", parts);
}

std::optional<int64_t> UtcSeconds(std::string_view timestamp) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  if (timestamp.size() != 20) return std::nullopt;
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = timestamp[i] >= '0' && timestamp[i] <= '9';
    if (shape[i] == 'd' ? !digit : timestamp[i] != shape[i]) return std::nullopt;
  }
  auto field = [&](size_t at, size_t len) {
    int v = 0;
    std::from_chars(timestamp.data() + at, timestamp.data() + at + len, v);
    return v;
  };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace mapkeeper
