// Outgoing HTTP requests. HttpClient is the narrow interface the subsystems
// depend on, so tests can substitute it; CurlHttpClient is the real one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mapkeeper {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // sent as written: nothing is percent-encoded here
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit on the whole exchange: connecting, redirects and reading the body.
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the exchange failed after the final status line and headers had
  // arrived; "body" then holds only what was read before the failure.
  std::optional<Error> body_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Performs "request", following redirects. Fails when no final answer
  // arrived (name lookup, connection, TLS, time-out, too many redirects); the
  // error's text names the method and URL and then the cause. Thread-safe.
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
