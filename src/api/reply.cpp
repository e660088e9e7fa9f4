/*
 * Builds the replies that endpoints return. Two writers fill an existing Response, one with plain
 * text and one with JSON, and the value-returning functions wrap them around a fresh one, so
 * status, content type and the closing line feed are set in one place for each form.
 */
#include "api/reply.h"

#include <utility>

namespace mapkeeper {

void writeError(Response& w, int status, std::string_view message) {
  w.result(static_cast<unsigned>(status));
  // The body is replaced below, so a length set for an earlier body would no longer match it.
  w.erase(http::field::content_length);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body().assign(message);
  w.body() += '\n';
}

namespace {

// Sets the status, the JSON content type and "json" and a line feed as body.
void setJSONBody(Response& w, int status, std::string json) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "application/json");
  w.body() = std::move(json);
  w.body() += '\n';
}

}  // namespace

void writeJSON(Response& w, int status, const Json& data) {
  setJSONBody(w, status, EncodeJson(data));
}

Response EncodedJsonReply(int status, std::string json) {
  Response w;
  setJSONBody(w, status, std::move(json));
  return w;
}

Response PlainErrorReply(int status, std::string_view message) {
  Response w;
  writeError(w, status, message);
  return w;
}

Response JsonReply(int status, const Json& data) {
  Response w;
  writeJSON(w, status, data);
  return w;
}

Response JsonErrorReply(int status, std::string_view message) {
  return JsonReply(status, SortedObject({{"error", std::string(message)}}));
}

Response ErrorReplyFor(const Request& request, int status, std::string_view message) {
  // The prefix ends in a slash, so "/v1/api" itself gets the plain-text form.
  if (request.path.starts_with("/v1/api/")) return JsonErrorReply(status, message);
  return PlainErrorReply(status, message);
}

Response MethodNotAllowed() { return PlainErrorReply(405, "Method not allowed"); }

bool Accepts(const Request& r, std::string_view method) { return r.method() == method; }

std::vector<std::string> PathSegments(const Request& r, std::string_view prefix) {
  // substr throws std::out_of_range when the path is shorter than the prefix, and a longer path
  // that does not begin with it would be cut at the wrong place.
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  std::vector<std::string> segments;
  for (;;) {
    size_t slash = rest.find('/');
    // With no slash left, substr(0, npos) takes the whole remainder, which becomes the last
    // segment: "x/reimport" gives "x" first, then "reimport".
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace mapkeeper
