// Checks of the texts a request hands on to aria2, supervisord or a file.
// Each returns the message of a 400 reply for the first fault it finds in
// the field "key", or nothing when the value may pass.
//
// Every such text is at most kMaxFieldBytes long and holds no control
// character (C0, DEL or C1): a line break would end the line of a saved
// aria2 session or of region.conf early and start one of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mapkeeper {

inline constexpr size_t kMaxFieldBytes = 4096;

// "<key> is too long (at most 4096 bytes)", "<key> must not contain
// control characters".
std::optional<std::string> CheckText(std::string_view key, std::string_view value);

// CheckText, then "<key> must be an http, https or ftp URL" for anything
// else, a URL without a host among them.
std::optional<std::string> CheckDownloadUrl(std::string_view key, std::string_view value);

// For a proxy or a region's updates directory: empty means none; any other
// must pass CheckText and be an http or https URL: "<key> must be an http
// or https URL".
std::optional<std::string> CheckOptionalHttpUrl(std::string_view key, std::string_view value);

// A region's ID names it in paths ("/v1/api/regions/<id>/activate"):
// "region_id must not contain \"/\" or be \".\" or \"..\"".
std::optional<std::string> CheckRegionId(std::string_view value);

// A yes-or-no option of a request's query ("a=1&delete_file=true"): false
// when absent, true or false as written (the last one counts), or the
// message "<key> must be true or false" for any other value.
Result<bool> QueryFlag(std::string_view raw_query, std::string_view key);

}  // namespace mapkeeper
