// The forms of reply every endpoint uses, and the request checks they share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "common/json.h"

namespace mapkeeper {

// A plain-text error: "message" and a line feed, with the content type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff"; any
// Content-Length set before is dropped.
void writeError(Response& w, int status, std::string_view message);

// A JSON reply: "data" as compact JSON (see EncodeJson) and a line feed,
// with the content type "application/json".
void writeJSON(Response& w, int status, const Json& data);

// The replies above as values.
Response PlainErrorReply(int status, std::string_view message);
Response JsonReply(int status, const Json& data);
// A JSON reply whose text "json" is already written (see JsonWriter).
Response EncodedJsonReply(int status, std::string json);
// {"error": message}
Response JsonErrorReply(int status, std::string_view message);
// An error as "request" expects it: JsonErrorReply under "/v1/api/",
// PlainErrorReply elsewhere.
Response ErrorReplyFor(const Request& request, int status, std::string_view message);
// The plain-text 405 "Method not allowed".
Response MethodNotAllowed();

// True when the request method is exactly "method" (case-sensitive).
bool Accepts(const Request& r, std::string_view method);

// The decoded path after "prefix", split at every "/"; empty segments are
// kept, so "a/" gives {"a", ""} and "" gives {""}.
// REQUIRES: the path begins with "prefix".
std::vector<std::string> PathSegments(const Request& r, std::string_view prefix);

}  // namespace mapkeeper
