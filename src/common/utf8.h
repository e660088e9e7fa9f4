// Cutting UTF-8 text without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace mapkeeper {

// The longest start of "text" of at most "max_bytes" that does not end
// inside a UTF-8 character: the cut backs off over at most three
// continuation bytes, since no character is longer than four.
inline std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace mapkeeper
