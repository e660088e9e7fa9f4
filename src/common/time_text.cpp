#include "common/time_text.h"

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

}  // namespace mapkeeper
