// A small HTTP client for tests that need to see exact status lines,
// headers and bodies, or to send bytes that are not HTTP at all.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mapkeeper::testing {

struct FetchResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The value of header "name" (any letter case), or "" if absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Sends one request to 127.0.0.1:"port" from the loopback address "from"
// (any of 127.0.0.0/8 reaches 127.0.0.1) and reads the reply (for HEAD,
// the header only). Throws std::runtime_error on a transport failure.
FetchResult Fetch(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& from = "127.0.0.1");

// A connection to 127.0.0.1:"port" from the loopback address "from" that
// stays open until destroyed, for tests that hold many at once. Throws
// std::runtime_error when it cannot be made.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& from = "127.0.0.1");
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Writes "bytes" and returns everything the server sends until it closes
  // the connection (or 5 s pass; 60 s with "then_close_sending", which ends
  // the sending side after the bytes, so that the server reads the end of
  // the stream). Bytes the server did not take, having closed the
  // connection first, count as written.
  std::string Exchange(const std::string& bytes, bool then_close_sending = false);

  // Writes "bytes", a request, and reads one reply with a Content-Length
  // (or none) whole, leaving the connection open; "" when the server
  // closed it first, or 60 s passed.
  std::string Request(const std::string& bytes);

  // Whether the server closes the connection within "limit", sending
  // nothing more.
  bool ClosedByServerWithin(std::chrono::seconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RawConnection(port).Exchange(bytes).
std::string RawExchange(int port, const std::string& bytes);

}  // namespace mapkeeper::testing
