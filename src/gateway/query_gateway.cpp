/*
 * Carries each query to the Overpass API and its answer back as a chain of asynchronous steps.
 * Forward creates an Exchange, whose steps run in order: resolve, connect, send the request, read
 * the head, pass it on, then Relay and Pass by turns until the body ends. The pending step holds a
 * shared pointer to the exchange, which keeps it alive after Forward has returned. Errors, the
 * deadline and a departed client can break in on the chain; they all lead to Finish, which acts
 * once, closes the upstream socket, settles the client's stream and logs the line.
 */
#include "gateway/query_gateway.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"

namespace mapkeeper {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Why a query got no answer from the Overpass API (502).
constexpr std::string_view kUnreachable = "the Overpass API cannot be reached";
constexpr std::string_view kNoAnswer = "the Overpass API sent no answer";
constexpr std::string_view kTooLong =
    "Gateway Timeout: the query ran longer than QUERY_MAX_SECONDS";
// A longer head makes the header read fail, which the client gets as a 502 with kNoAnswer.
constexpr size_t kUpstreamHeaderLimit = 64 << 10;

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(duration.count()) / 1000);
  return text;
}

//------------------------------------------------------------------------------
// One query, from the connection to the Overpass API to the answer's end

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const UpstreamUrl& upstream, std::chrono::seconds max_duration, QueryRequest query,
           std::shared_ptr<ResponseStream> stream)
      : upstream_(upstream),
        max_duration_(max_duration),
        query_(std::move(query)),
        stream_(std::move(stream)),
        resolver_(stream_->context()),
        socket_(stream_->context()),
        deadline_(stream_->context()),
        piece_(kPieceSize) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Needs the exchange to be owned by a shared_ptr already, as shared_from_this throws otherwise;
  // so this cannot be done in the constructor.
  void Start() {
    // The callbacks hold the exchange weakly: only its own steps keep it.
    std::weak_ptr<Exchange> weak = weak_from_this();
    stream_->OnClientGone([weak] {
      if (auto self = weak.lock()) self->ClientGone();
    });
    // Set before the name lookup, so the limit covers resolving and connecting too.
    deadline_.expires_after(max_duration_);
    deadline_.async_wait([weak](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->TimeUp();
    });
    resolver_.async_resolve(
        upstream_.host, upstream_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->Fail(kUnreachable, ec);
          self->Connect(results);
        });
  }

 private:
  void Connect(const tcp::resolver::results_type& results) {
    asio::async_connect(socket_, results,
                        [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                          if (ec) return self->Fail(kUnreachable, ec);
                          self->Send();
                        });
  }

  void Send() {
    // Kept in a member because async_write takes it by reference, and the request must live until
    // the write completes.
    request_ = UpstreamRequest(query_, upstream_);
    http::async_write(socket_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail(kNoAnswer, ec);
      self->ReadHead();
    });
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kUpstreamHeaderLimit);
    // Beast limits a response body by default, and a large answer would fail on that limit.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed, never held
    // An answer to HEAD may give a Content-Length but carries no body; without the skip the parser
    // would wait for bytes that never come.
    if (query_.method == http::verb::head) parser_->skip(true);
    // The read may take body bytes past the head into buffer_, so Relay must go on with the same
    // buffer.
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Fail(kNoAnswer, ec);
                              self->SendHead();
                            });
  }

  void SendHead() {
    // Set before the write, as from here on a reply of the gateway's own can no longer take the
    // head's place; status_ follows once the client took it.
    head_started_ = true;
    unsigned status = parser_->get().result_int();
    stream_->WriteHeader(ClientHead(parser_->get().base()),
                         [self = shared_from_this(), status](bool ok) {
                           if (!ok) return self->ClientGone();
                           self->status_ = status;
                           self->Relay();
                         });
  }

  // Reads the next piece of the body once the client took the last: what
  // one read brings, so that an answer the Overpass API writes slowly
  // reaches the client as it comes.
  void Relay() {
    // True at once for an answer without a body, such as one to HEAD or with Content-Length 0.
    if (parser_->is_done()) return Finish("");
    // The parser moves data on and lowers size as it fills the piece, so both are set anew for
    // each read.
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            // The piece is full; the parser asks for the next.
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec)
                              return self->Finish("cut short: the Overpass API's answer broke off");
                            // After the read, size is the room left: 65536 - 60416 means 5120
                            // bytes came.
                            self->Pass(self->piece_.size() - self->parser_->get().body().size);
                          });
  }

  void Pass(size_t size) {
    stream_->WriteBody(std::string_view(piece_.data(), size),
                       [self = shared_from_this(), size](bool ok) {
                         if (!ok) return self->ClientGone();
                         self->bytes_ += size;
                         self->Relay();
                       });
  }

  // A failure before any byte of the answer was sent.
  void Fail(std::string_view reason, const beast::error_code& ec) {
    // A step aborted by Finish lands here too; without the check it would build a reply that is
    // not sent.
    if (finished_) return;
    reply_ = GatewayReply(502, "Bad Gateway: " + std::string(reason));
    Finish(std::string(reason) + ": " + ec.message());
  }

  void ClientGone() {
    Finish(status_ == 0 ? "the client went away" : "cut short: the client went away");
  }

  void TimeUp() {
    if (head_started_) return Finish("cut short: longer than QUERY_MAX_SECONDS");
    reply_ = GatewayReply(504, kTooLong);
    Finish("longer than QUERY_MAX_SECONDS");
  }

  // Ends the query, once: whole when "end" is empty.
  void Finish(std::string end) {
    // Set before the cancels below: the steps they abort call Fail or Finish again and must find
    // it true.
    if (std::exchange(finished_, true)) return;
    beast::error_code ignored;
    deadline_.cancel();
    resolver_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    QueryRecord record{.program = query_.program,
                       .client = query_.client,
                       .key_name = query_.key_name,
                       .status = status_,
                       .bytes = bytes_,
                       .duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started_),
                       .end = end};
    // A reply of the gateway's own replaces status_ and bytes_, and is measured before the move
    // empties it. With kUnreachable its body is 48 bytes, line feed included, so the log says
    // "502, 48 bytes".
    if (reply_) {
      record.status = reply_->result_int();
      record.bytes = reply_->body().size();
      stream_->Reply(std::move(*reply_));
    } else if (end.empty()) {
      stream_->End();
    } else {
      // Ending the stream normally here would make a chunked body that broke off look whole.
      stream_->Abort();
    }
    Log(QueryLogLine(record));
  }

  const UpstreamUrl& upstream_;
  const std::chrono::seconds max_duration_;
  const QueryRequest query_;
  // Declared before the resolver, socket and timer, as members are initialised in this order and
  // those three take its context.
  const std::shared_ptr<ResponseStream> stream_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::vector<char> piece_;                                 // the one piece of the body held
  std::optional<http::response<http::string_body>> reply_;  // of the gateway's own
  bool head_started_ = false;  // the answer's head is on its way to the client
  unsigned status_ = 0;        // of the head the client took
  uint64_t bytes_ = 0;         // of the body taken by the client
  bool finished_ = false;
};

}  // namespace

std::string QueryLogLine(const QueryRecord& record) {
  std::string line = "Query " + record.program + " from " +
                     (record.client.empty() ? "an unknown address" : record.client);
  if (!record.key_name.empty()) line += " with key " + record.key_name;
  line += ": ";
  // Bytes are counted only after the client took a head, so with status 0 there are none to tell.
  if (record.status == 0) {
    line += "no answer";
  } else {
    line += std::to_string(record.status) + ", " + std::to_string(record.bytes) + " bytes";
  }
  line += " in " + Seconds(record.duration);
  if (!record.end.empty()) line += ", " + record.end;
  return line;
}

QueryGateway::QueryGateway(UpstreamUrl upstream, std::chrono::seconds max_duration)
    : upstream_(std::move(upstream)), max_duration_(max_duration) {}

void QueryGateway::Forward(QueryRequest query, std::shared_ptr<ResponseStream> stream) const {
  std::make_shared<Exchange>(upstream_, max_duration_, std::move(query), std::move(stream))
      ->Start();
}

}  // namespace mapkeeper
