#include "api/reply.h"

namespace mapkeeper {

void writeError(Response& w, int status, std::string_view message) {
  w.result(static_cast<unsigned>(status));
  w.erase(http::field::content_length);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body().assign(message);
  w.body() += '\n';
}

void writeJSON(Response& w, int status, const Json& data) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "application/json");
  w.body() = EncodeJson(data);
  w.body() += '\n';
}

void writeJSONError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, SortedObject({{"error", std::string(message)}}));
}

Response PlainErrorReply(int status, std::string_view message) {
  Response w;
  writeError(w, status, message);
  return w;
}

}  // namespace mapkeeper
