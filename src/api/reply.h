// The two forms of reply every endpoint uses.
#pragma once

#include <string_view>

#include "api/router.h"
#include "common/json.h"

namespace mapkeeper {

// A plain-text error: "message" and a line feed, with the content type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void writeError(Response& w, int status, std::string_view message);

// A JSON reply: "data" as compact JSON (see EncodeJson) and a line feed,
// with the content type "application/json".
void writeJSON(Response& w, int status, const Json& data);

// A JSON error reply: an object whose one key "error" holds "message".
void writeJSONError(Response& w, int status, std::string_view message);

// A reply made by one of the functions above.
Response PlainErrorReply(int status, std::string_view message);

}  // namespace mapkeeper
