// A scripted HTTP server on 127.0.0.1 for the peers a test cannot start for
// real, or cannot make misbehave on request: every request is answered by a
// function of the test, which may also answer late, never, or with raw
// bytes (a body cut short, a reply that is not HTTP).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mapkeeper::testing {

struct FakeRequest {
  std::string method;
  std::string target;                          // as sent on the request line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, these bytes are written instead of a reply, and the
  // connection is closed after them (held open instead with "hang").
  std::optional<std::string> raw;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer, or never more than "raw": the connection stays open until
  // the server ends.
  bool hang = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer();

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Every request received so far, in order.
  std::vector<FakeRequest> requests() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mapkeeper::testing
