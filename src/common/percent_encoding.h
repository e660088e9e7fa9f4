// Percent-encoding of URLs (RFC 3986): "%XX" stands for the byte 0xXX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mapkeeper {

// "text" with each "%XX" replaced by the byte it stands for; nothing when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> DecodePercent(std::string_view text);

// "text" with every byte but the unreserved ones (letters, digits, "-._~")
// and those in "plain" written as "%XX" (upper-case digits).
std::string EncodePercent(std::string_view text, std::string_view plain);

}  // namespace mapkeeper
