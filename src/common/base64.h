// Base64 in the standard alphabet ("+" and "/"), padded with "=", as HTTP
// basic authentication carries a user name and password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mapkeeper {

std::string EncodeBase64(std::string_view bytes);

// The bytes "text" encodes, or std::nullopt when it is not padded base64:
// a length not a multiple of 4, a byte outside the alphabet, or "=" other
// than one or two at the end. Bits beyond the last byte are ignored.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace mapkeeper
