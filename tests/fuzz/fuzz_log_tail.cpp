// The end of a log file as the console shows it: any bytes split, every
// line is a piece of the input without a line feed, within the length
// limit, in its last progress state, and valid UTF-8 when the input is.
// The first byte chooses whether the input is a whole file and the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "overpass/log_tail.h"

namespace {

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool whole = (data[0] & 1) != 0;
  const size_t max_line_bytes = 1 + (data[0] >> 1) % 16;
  const size_t max_lines = 8;
  std::string_view tail(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines = mapkeeper::LogTailLines(tail, whole, max_lines, max_line_bytes);
  if (lines.empty() || lines.size() > max_lines) std::abort();
  const bool utf8 = IsValidUtf8(tail);
  for (const std::string& line : lines) {
    if (line.size() > max_line_bytes || line.find('\n') != std::string::npos) std::abort();
    if (tail.find(line) == std::string_view::npos) std::abort();
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i - 1] == '\r' && line[i] != '\r') std::abort();
    }
    if (utf8 && !IsValidUtf8(line)) std::abort();
  }
  return 0;
}
