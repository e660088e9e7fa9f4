// Which requests the Overpass API's programs answer on the service's own
// port, and under which key. The paths are the Overpass API's own,
// "/api/NAME" (interpreter, status, timestamp, ...), and, when keys are
// set, each key's base URL "/k/KEY/api/NAME": every client takes a base
// URL, few can send a header. NAME is a plain program name (letters,
// digits, "_", "-"); the upstream path is made from it alone, so no other
// upstream path can be reached.
//
// The rules, as Decide applies them (a table test holds them):
//
//   path                      keys set   key known   answer
//   /api/NAME                 no         -           forwarded
//   /api/NAME                 yes        -           403 kKeyNeeded
//   /k/KEY/api/NAME           no         -           404
//   /k/KEY/api/NAME           yes        no          403 kUnknownKey
//   /k/KEY/api/NAME           yes        yes         forwarded, as the key's name
//   any other path            -          -           404
//
// and a forwarded request whose method is not GET, HEAD, POST or OPTIONS
// is answered 405 "Method not allowed" with "Allow: GET, HEAD, POST,
// OPTIONS".
// No answer quotes the path or the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/query_keys.h"

namespace mapkeeper {

// The texts of the refusals, each answered as plain text.
inline constexpr std::string_view kKeyNeeded =
    "Forbidden: queries are answered only under a key's base URL, /k/KEY/api/";
inline constexpr std::string_view kUnknownKey = "Forbidden: unknown key";
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, OPTIONS";

// A path of the query URL space, split.
struct QueryPath {
  std::optional<std::string> key;  // as sent, for "/k/KEY/api/NAME"
  std::string program;             // NAME
};

// "path" (decoded, clean) as a query path, or std::nullopt when it is
// none: not "/api/NAME" or "/k/KEY/api/NAME" with a plain NAME and a KEY
// without "/".
std::optional<QueryPath> ParseQueryPath(std::string_view path);

struct QueryAccess {
  enum Verdict { kForward, kNotFound, kForbidden, kWrongMethod };
  Verdict verdict = kNotFound;
  std::string program;    // for kForward
  std::string key_name;   // for kForward under a key
  std::string_view text;  // for kForbidden: kKeyNeeded or kUnknownKey
};

// What the gateway does with a request for "path" by "method", with the
// keys "keys" (null when no keys file is set).
QueryAccess Decide(std::string_view path, std::string_view method, const QueryKeys* keys);

}  // namespace mapkeeper
