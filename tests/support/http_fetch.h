// A small HTTP client for tests that need to see exact status lines,
// headers and bodies, or to send bytes that are not HTTP at all.
#pragma once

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

// Sends one request to 127.0.0.1:"port" and reads the reply (for HEAD, the
// header only). Throws std::runtime_error on a transport failure.
FetchResult Fetch(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

// A connection to 127.0.0.1:"port" that stays open until destroyed, for
// tests that hold many at once. Throws std::runtime_error when it cannot be
// made.
class RawConnection {
 public:
  explicit RawConnection(int port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Writes "bytes" and returns everything the server sends until it closes
  // the connection (or 5 s pass). Bytes the server did not take, having
  // closed the connection first, count as written.
  std::string Exchange(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RawConnection(port).Exchange(bytes).
std::string RawExchange(int port, const std::string& bytes);

}  // namespace mapkeeper::testing
