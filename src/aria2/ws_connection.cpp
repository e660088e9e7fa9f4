#include "aria2/ws_connection.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "aria2/duration_text.h"

namespace mapkeeper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

//------------------------------------------------------------------------------
// Helpers

bool AllDigits(std::string_view s) {
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsAddressLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

//------------------------------------------------------------------------------
// One connection over "NextLayer": tcp::socket, or a TLS stream over one.

template <class NextLayer>
class Session final : public WsConnection, public std::enable_shared_from_this<Session<NextLayer>> {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  // "next_layer_args" construct the stream below the WebSocket.
  template <class... Args>
  Session(asio::io_context& io, const WsUrl& url, const WsLimits& limits, Args&&... next_layer_args)
      : io_(io),
        url_(url),
        limits_(limits),
        resolver_(io),
        deadline_(io),
        write_timer_(io),
        ws_(std::forward<Args>(next_layer_args)...) {}

  void Start(DialHandler done) {
    dial_done_ = std::move(done);
    deadline_.expires_after(limits_.handshake);
    deadline_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->OnDeadline();
    });
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = Self()](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolved(ec, std::move(results));
        });
  }

  void Read(ReadHandler done) override {
    // The message before is done with: its text lived until now.
    read_buffer_.clear();
    ws_.async_read(read_buffer_,
                   [self = Self(), done = std::move(done)](beast::error_code ec, size_t) {
                     // A read outstanding when the connection is closed can only see a
                     // failed write: the owner closes after a failed read.
                     if (ec && self->closed_) {
                       return done(Error::Wrap("write failed: ", *self->close_reason_));
                     }
                     if (ec) return done(Error::New(ec.message()));
                     auto text = self->read_buffer_.data();
                     done(std::string_view(static_cast<const char*>(text.data()), text.size()));
                   });
  }

  void Write(std::vector<std::string> messages, WriteHandler done) override {
    // Only the last message reports: the ones before it are written first,
    // and a failure fails everything queued after it.
    for (size_t i = 0; i < messages.size(); ++i) {
      bool last = i + 1 == messages.size();
      Enqueue(Outgoing{std::move(messages[i]), last ? std::move(done) : nullptr});
    }
  }

  void Close() override { ShutDown(Error::New("use of closed connection")); }

 private:
  struct Outgoing {
    std::string message;
    WriteHandler written;  // empty: nobody waits for this one

    void Report(const Status& status) {
      if (written) written(status);
    }
  };

  std::shared_ptr<Session> Self() { return this->shared_from_this(); }
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  //--- Opening handshake

  void OnDeadline() {
    if (!dial_done_) return;  // the handshake finished meanwhile
    timed_out_ = true;
    resolver_.cancel();
    beast::error_code ignored;
    Socket().close(ignored);
  }

  // True when the step succeeded; otherwise ends the dial with its error.
  bool StepOk(beast::error_code ec, const std::string& step) {
    if (!timed_out_ && !ec) return true;
    std::string cause =
        timed_out_ ? "timed out after " + DurationText(limits_.handshake) : ec.message();
    FinishDial(Error::New(step + ": " + cause));
    return false;
  }

  void FinishDial(Result<std::shared_ptr<WsConnection>> result) {
    deadline_.cancel();
    DialHandler done = std::move(dial_done_);
    dial_done_ = nullptr;
    done(std::move(result));
  }

  void OnResolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (!StepOk(ec, "lookup " + url_.host)) return;
    asio::async_connect(
        Socket(), results,
        [self = Self()](beast::error_code ec, const tcp::endpoint&) { self->OnConnected(ec); });
  }

  void OnConnected(beast::error_code ec) {
    if (!StepOk(ec, "connect " + url_.host + ":" + url_.port)) return;
    // Requests sent together go out at once, not held back until aria2 has
    // acknowledged the first.
    beast::error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      NextLayer& tls = ws_.next_layer();
      if (!IsAddressLiteral(url_.host)) {
        SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client, [self = Self()](beast::error_code ec) {
        if (self->StepOk(ec, "TLS handshake")) self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    ws_.async_handshake(url_.host_header, url_.target, [self = Self()](beast::error_code ec) {
      if (!self->StepOk(ec, "WebSocket handshake")) return;
      self->ws_.read_message_max(self->limits_.read_message_max);
      self->FinishDial(std::static_pointer_cast<WsConnection>(self));
    });
  }

  //--- Writing
  // Invariant: "queue_" is not empty exactly while its front is being
  // written.

  void Enqueue(Outgoing out) {
    if (closed_) return out.Report(*close_reason_);
    queue_.push_back(std::move(out));
    if (queue_.size() == 1) WriteFront();
  }

  void WriteFront() {
    write_started_ = Clock::now();
    if (!write_watch_armed_) WatchWrite(write_started_ + limits_.write);
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front().message),
                    [self = Self()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  // One timer watches every write instead of one per message, which would
  // cost setting and cancelling it for each: armed when a write starts and
  // none is armed, it checks the write in progress when it fires, and
  // watches on until that write's limit or, once nothing is written, stops.
  void WatchWrite(Clock::time_point at) {
    write_watch_armed_ = true;
    write_timer_.expires_at(at);
    write_timer_.async_wait([self = Self()](beast::error_code ec) {
      self->write_watch_armed_ = false;
      if (ec || self->closed_ || self->queue_.empty()) return;
      Clock::time_point limit = self->write_started_ + self->limits_.write;
      if (Clock::now() < limit) return self->WatchWrite(limit);
      self->ShutDown(Error::New("timed out after " + DurationText(self->limits_.write)));
    });
  }

  void OnWritten(beast::error_code ec) {
    if (ec) ShutDown(Error::New(ec.message()));  // keeps an earlier reason
    Outgoing done = std::move(queue_.front());
    queue_.pop_front();
    // A closed connection has told its writers already.
    if (closed_) return queue_.clear();
    // The queue moves on before the writer hears of it, so that it may
    // write again at once.
    if (!queue_.empty()) WriteFront();
    done.Report(Status());
  }

  // Closes the socket once, and fails every queued write with "reason",
  // which later writes report too. The messages stay queued until the
  // write in progress has completed: it may still read its buffer.
  void ShutDown(Error reason) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::move(reason);
    beast::error_code ignored;
    Socket().close(ignored);
    write_timer_.cancel();
    for (Outgoing& queued : queue_) {
      WriteHandler written = std::move(queued.written);
      queued.written = nullptr;
      if (written) written(*close_reason_);
    }
  }

  asio::io_context& io_;
  const WsUrl url_;
  const WsLimits limits_;

  // Everything below is used on the I/O thread only.
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer write_timer_;
  websocket::stream<NextLayer, /*deflateSupported=*/false> ws_;
  DialHandler dial_done_;  // set while the opening handshake runs
  bool timed_out_ = false;
  beast::flat_buffer read_buffer_;  // holds the last message read
  std::deque<Outgoing> queue_;
  Clock::time_point write_started_;  // of the write in progress
  bool write_watch_armed_ = false;
  bool closed_ = false;
  std::optional<Error> close_reason_;  // set once closed_
};

}  // namespace

//------------------------------------------------------------------------------

Result<WsUrl> ParseWsUrl(std::string_view url) {
  const Error malformed = Error::New("malformed ws or wss URL");
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return malformed;
  std::string scheme = Lower(url.substr(0, scheme_end));
  if (scheme != "ws" && scheme != "wss") return malformed;
  WsUrl out;
  out.tls = scheme == "wss";

  // Split "authority" from path and query; the fragment is never sent.
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);
  out.target = target.starts_with("/") ? std::string(target) : "/" + std::string(target);
  if (authority.find('@') != std::string_view::npos) return malformed;
  out.host_header = std::string(authority);

  // Host, with brackets around an IPv6 literal, and an optional port.
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return malformed;
    out.host = std::string(authority.substr(1, close - 1));
    port = after.empty() ? after : after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty() || !AllDigits(port) || port.size() > 5) return malformed;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return malformed;
  out.port = !port.empty() ? std::string(port) : out.tls ? "443" : "80";
  return out;
}

void WsConnection::Dial(asio::io_context& io, ssl::context* tls, const WsUrl& url,
                        const WsLimits& limits, DialHandler done) {
  if (url.tls) {
    std::make_shared<Session<ssl::stream<tcp::socket>>>(io, url, limits, io, *tls)
        ->Start(std::move(done));
  } else {
    std::make_shared<Session<tcp::socket>>(io, url, limits, io)->Start(std::move(done));
  }
}

}  // namespace mapkeeper
