// The Overpass API on the service's own port: forwards each query to the
// Overpass API's web server (OVERPASS_API_URL) and streams its answer to
// the client as it comes, never holding it whole.
//
// Each query runs on the I/O thread of its client's connection, with
// Beast's HTTP client on the same Asio context: no thread waits for a
// query, and no hand-off between threads costs a wake-up. One piece of the
// answer (kPieceSize) is read from the Overpass API only once the client
// has taken the one before, so a client that reads slowly slows the
// Overpass API, not the service's memory (a query holds one piece and the
// sockets' buffers).
//
// A query runs as long as its own [timeout:] lets the Overpass API work,
// but no longer than "max_duration" (QUERY_MAX_SECONDS): then it is ended,
// answered 504 when nothing was sent yet, cut short otherwise. A client
// that goes away ends its query upstream at once.
//
// Answers of its own, each as GatewayReply writes them:
//   502 "Bad Gateway: the Overpass API cannot be reached"   no connection
//   502 "Bad Gateway: the Overpass API sent no answer"      none, or no HTTP
//   504 "Gateway Timeout: the query ran longer than QUERY_MAX_SECONDS"
// An answer the Overpass API had begun and broke off is cut short for the
// client too (the connection closed before the body's end), never
// completed as if whole.
//
// One line is logged per query at its end, as QueryLogLine writes it; it
// holds no query text and no key.
//
// Thread-safe: constant after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/response_stream.h"
#include "gateway/forwarding.h"

namespace mapkeeper {

// The bytes of an answer held at once for a query.
inline constexpr size_t kPieceSize = 64 << 10;

// The longest a query runs by default: the Overpass API's own [timeout:]
// is 180 s by default, and the public instances allow up to an hour of
// large queries.
inline constexpr std::chrono::seconds kDefaultMaxQueryDuration{3600};

// One query's end, as the log tells it.
struct QueryRecord {
  std::string program;
  std::string client;    // "" when not known
  std::string key_name;  // "" when under no key
  unsigned status = 0;   // of the answer sent; 0 when none was
  uint64_t bytes = 0;    // of the body sent
  std::chrono::milliseconds duration{0};
  std::string end;  // why it ended early; "" when whole
};

// 'Query interpreter from 203.0.113.7: 200, 5120 bytes in 1.250 s', with
// ' with key alice' after the address under a key, ', cut short: the
// client went away' (or another "end") when it ended early, and 'no
// answer' for the status and bytes when none was sent: 'Query interpreter
// from 203.0.113.7: no answer in 3.000 s, the client went away'.
std::string QueryLogLine(const QueryRecord& record);

class QueryGateway {
 public:
  QueryGateway(UpstreamUrl upstream, std::chrono::seconds max_duration = kDefaultMaxQueryDuration);
  QueryGateway(const QueryGateway&) = delete;
  QueryGateway& operator=(const QueryGateway&) = delete;

  // Forwards "query" and writes the answer to "stream", then logs the
  // line. Returns at once; the work runs on the stream's context, which
  // must be the calling thread's. The gateway must outlive the query.
  void Forward(QueryRequest query, std::shared_ptr<ResponseStream> stream) const;

 private:
  const UpstreamUrl upstream_;
  const std::chrono::seconds max_duration_;
};

}  // namespace mapkeeper
