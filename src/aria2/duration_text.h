// Durations as the aria2 client's messages show them.
#pragma once

#include <chrono>
#include <string>

namespace mapkeeper {

// "30s" for whole seconds, "200ms" otherwise.
inline std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace mapkeeper
