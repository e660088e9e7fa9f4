#include "api/static_files.h"

#include "api/reply.h"

namespace mapkeeper {
namespace {

// The 405 for a path that only GET and HEAD can read.
Response NotGetOrHead() {
  Response w = PlainErrorReply(405, "Method not allowed");
  w.set(http::field::allow, "GET, HEAD");
  return w;
}

bool IsGetOrHead(const Request& request) {
  return request.method() == "GET" || request.method() == "HEAD";
}

}  // namespace

Response ServeStatic(const Request& request) {
  if (request.path.ends_with("/index.html")) {
    // The page's canonical address is its directory.
    Response w{http::status::moved_permanently, 11};
    std::string location = "./";
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    w.set(http::field::location, location);
    return w;
  }
  if (request.path != "/") return PlainErrorReply(404, "404 page not found");
  if (!IsGetOrHead(request)) return NotGetOrHead();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "text/html; charset=utf-8");
  // No other site may show the page in a frame and trick a click on it.
  w.set("Content-Security-Policy", "frame-ancestors 'none'");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = std::string(EmbeddedIndexHtml());
  return w;
}

Response ServeHealth(const Request& request) {
  if (!IsGetOrHead(request)) return NotGetOrHead();
  Response w{http::status::ok, 11};
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "ok";
  return w;
}

}  // namespace mapkeeper
