// One client-side WebSocket connection (RFC 6455), over TCP for "ws" URLs
// and over TLS for "wss" URLs, driven on an io_context of the caller's.
//
// A connection does nothing on its own: its owner dials it, then keeps one
// read outstanding and hands it messages to write. No proxy, no extra
// request headers, no sub-protocol, no compression. Over TLS the peer's
// certificate is verified against the context's trust store and must name
// the URL's host; SNI is sent for host names (not for address literals).
//
// Thread-safety: everything runs on the I/O thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace mapkeeper {

// The parts of a "ws://" or "wss://" URL that dialing needs.
struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets around an IPv6 literal
  std::string port;         // "80" or "443" when the URL names none
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query; "/" when the URL has no path
};

// Parses "url"; fails for any other scheme, a missing host, user
// information or a malformed port.
Result<WsUrl> ParseWsUrl(std::string_view url);

struct WsLimits {
  // Bounds the whole opening handshake: lookup, TCP, TLS and upgrade.
  std::chrono::milliseconds handshake;
  // Bounds the write of one message, from its start; a write that takes
  // longer fails and the connection is given up.
  std::chrono::milliseconds write;
  // Largest incoming message; a larger one fails the read.
  size_t read_message_max;
};

class WsConnection {
 public:
  using DialHandler = std::function<void(Result<std::shared_ptr<WsConnection>>)>;
  // A message's text is valid until the next Read() is started.
  using ReadHandler = std::function<void(Result<std::string_view>)>;
  using WriteHandler = std::function<void(const Status&)>;

  virtual ~WsConnection() = default;

  // Opens a connection to "url" and calls "done" on the I/O thread with it or
  // with the reason it failed ("connect 127.0.0.1:6800: Connection refused",
  // "WebSocket handshake: timed out after 5s"). "tls" supplies the trust
  // store for wss URLs and must outlive the connection; it may be null for
  // ws URLs. Call on the I/O thread.
  static void Dial(boost::asio::io_context& io, boost::asio::ssl::context* tls, const WsUrl& url,
                   const WsLimits& limits, DialHandler done);

  // Reads one complete message, text or binary alike, and calls "done" on
  // the I/O thread. REQUIRES: no other read outstanding.
  virtual void Read(ReadHandler done) = 0;

  // Sends each of "messages" as one text frame, in order, and calls "done"
  // once all have been written or one has failed (before returning, when
  // the connection is closed already). Messages queue behind those of
  // earlier writes. A failed write closes the connection; the error is its
  // cause ("timed out after 30s", "Broken pipe"), and later writes fail at
  // once with it.
  virtual void Write(std::vector<std::string> messages, WriteHandler done) = 0;

  // Gives the connection up: the socket is closed without a closing
  // handshake, outstanding and queued operations fail. Idempotent.
  virtual void Close() = 0;
};

}  // namespace mapkeeper
