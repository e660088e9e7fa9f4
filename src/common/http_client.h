// Outgoing HTTP requests. HttpClient is the narrow interface the subsystems
// depend on, so tests can substitute it; CurlHttpClient is the real one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mapkeeper {

// The body size a request accepts unless it says otherwise: room for an
// ordinary API answer, far below what would strain the service's memory.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{1} << 20;

// Which redirects (301, 302, 303, 307, 308) a request follows, at most 10
// of them. A 303, and a 301 or 302 after a POST, go on as a GET without a
// body; a 307 or 308 repeats the method and body.
enum class RedirectPolicy {
  // Any, followed by libcurl, which after a 301, 302 or 303 repeats a
  // method other than GET and POST without its body.
  kAny,
  // Only to the request URL's own scheme, host and port (a port left out
  // being the scheme's default); any other fails the request with "redirect
  // to another scheme refused", "... host refused" or "... port refused".
  // Followed by this client, which repeats a method other than GET and POST
  // with its body.
  kSameOrigin,
  // None: a redirect is the final answer.
  kNone,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // sent as written: nothing is percent-encoded here
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit on the whole exchange: connecting, redirects and reading the body.
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Limit on the answer's body. A longer body ends the exchange at once: the
  // response keeps its first "max_body_bytes" bytes and its body_error says
  // "response body larger than <max_body_bytes> bytes". Each caller sets
  // what its peer's answers need.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  RedirectPolicy redirects = RedirectPolicy::kAny;
  // When set, the body of a 2xx answer is handed to it as it arrives, chunk
  // by chunk, instead of being kept in the response's "body" (which stays
  // empty): a large body never needs the memory. Any other answer's body is
  // kept as usual. "max_body_bytes" still bounds what it is given. An error
  // it returns ends the exchange at once, its text being the cause of the
  // response's body_error.
  std::function<Status(std::string_view chunk)> body_sink;
  // When set, asked about once a second (and whenever bytes move) while the
  // exchange runs; true ends it at once, with the cause "stopped". Called on
  // the thread that called Do.
  std::function<bool()> stop;
  // When both are set, an exchange that moves fewer than "low_speed_bytes" a
  // second for "low_speed_time" ends, with libcurl's "Operation too slow"
  // cause.
  size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the exchange failed after the final status line and headers had
  // arrived; "body" then holds only what was read before the failure.
  std::optional<Error> body_error;
  // The URL that gave this answer: the request's, or the target of the
  // last redirect followed.
  std::string url;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Performs "request", following redirects as it allows. Fails when no
  // final answer arrived (name lookup, connection, TLS, time-out, too many
  // or refused redirects); the error's text names the method and URL and
  // then the cause: 'GET "http://user:***@host/path": <cause>'. Error texts,
  // body_error's too, show the URL through RedactUrl and the cause through
  // RedactUserinfoIn, so that no password appears in them. Thread-safe.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// HttpClient over libcurl, which is loaded on the first request (a
// library that cannot be loaded fails every request with "cannot load
// libcurl: <cause>"). Proxy variables of the environment apply as in any
// ordinary HTTP client; TLS peers are verified against the system's trust
// store. Thread-safe: every request uses its own handle.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request) override;
};

}  // namespace mapkeeper
