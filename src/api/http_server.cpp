#include "api/http_server.h"

#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/client_address.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/time_text.h"
#include "common/worker_pool.h"

namespace mapkeeper {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

//------------------------------------------------------------------------------
// Helpers

Response ProtocolError(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

// "res" as an answer in HTTP/1.1, keeping the connection as the client asked.
Response AnswerIn11(Response res, bool keep_alive) {
  res.version(11);
  res.keep_alive(keep_alive);
  return res;
}

// The client's address as the login and the log show it; an IPv4 client
// of an IPv6 socket in IPv4 form. "" when the socket has no peer any more.
std::string RemoteAddress(const tcp::socket& socket) {
  beast::error_code ec;
  asio::ip::address address = socket.remote_endpoint(ec).address();
  if (ec) return "";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

//------------------------------------------------------------------------------
// Open connections

// Counts the open connections, of all clients and of each, so that one too
// many can be refused, and gives memory back after a burst of them.
// Thread-safe.
class Connections {
 public:
  // "limits" must outlive the count.
  explicit Connections(const ServerLimits& limits) : limits_(limits) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Counts one more connection from "client" (its network) unless the
  // limits refuse it; a refused one is not counted.
  Admission Enter(const std::string& client) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto found = by_client_.find(client);
    Admission admission = Admit(open_, found == by_client_.end() ? 0 : found->second, limits_);
    if (admission != Admission::kAdmit) return admission;
    ++by_client_[client];
    peak_ = std::max(peak_, ++open_);
    return admission;
  }

  // Counts one connection from "client" fewer. REQUIRES: Enter(client)
  // admitted it.
  void Leave(const std::string& client) EXCLUDES(mu_) {
    if (LeaveAndDueForTrim(client)) malloc_trim(0);
  }

 private:
  // glibc gives freed memory back by itself only from the top of a heap,
  // and keeps 8 MiB there per arena for the next replies (see
  // M_TRIM_THRESHOLD in main.cpp); what a burst of connections freed below
  // a block still in use stays resident for good. malloc_trim(0) gives back
  // every free page, inside the heaps too (the next replies fault in what
  // they need again, once). It runs on the thread that ends the last
  // connection of a burst, when no reply can wait behind it (the arenas it
  // locks are shared by all threads anyway), and at most once a second; a
  // few connections leave too little to be worth the walk through the heaps.
  static constexpr size_t kBurst = 64;
  static constexpr std::chrono::seconds kTrimInterval{1};

  bool LeaveAndDueForTrim(const std::string& client) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto found = by_client_.find(client);
    if (--found->second == 0) by_client_.erase(found);
    --open_;
    if (open_ > 0 || peak_ <= kBurst) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_trim_ < kTrimInterval) return false;
    peak_ = 0;
    last_trim_ = now;
    return true;
  }

  const ServerLimits& limits_;

  Mutex mu_;
  size_t open_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> by_client_ GUARDED_BY(mu_);  // open, of those with any
  size_t peak_ GUARDED_BY(mu_) = 0;  // most open at once since the last trim
  std::chrono::steady_clock::time_point last_trim_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::now() - kTrimInterval;
};

//------------------------------------------------------------------------------
// One connection

class Session;

// The answer to one request of a streamed route, written through its
// session; a call after End(), Abort() or Reply() does nothing.
class SessionStream final : public ResponseStream {
 public:
  // "header_only" for a HEAD request; "keep_alive" and "version" as the
  // client asked.
  SessionStream(std::shared_ptr<Session> session, bool header_only, bool keep_alive,
                unsigned version)
      : session_(std::move(session)),
        header_only_(header_only),
        keep_alive_(keep_alive),
        version_(version) {}
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;
  ~SessionStream() override { Abort(); }

  asio::io_context& context() override;
  void Reply(Response response) override;
  void WriteHeader(http::response_header<> head, Done done) override;
  void WriteBody(std::string_view data, Done done) override;
  void End() override;
  void Abort() override;
  void OnClientGone(std::function<void()> gone) override;

 private:
  const std::shared_ptr<Session> session_;
  const bool header_only_;
  const bool keep_alive_;
  const unsigned version_;
  bool finished_ = false;  // End(), Abort() or Reply() ran
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The server's parts a session uses; each outlives every session.
  struct Parts {
    const Router& router;
    WorkerPool& pool;
    const ServerLimits& limits;
    Connections& connections;
    const HttpServer::Authenticates& authenticates;
  };

  // REQUIRES: "parts.connections" counted this connection for "client",
  // the network of "remote_address"; "socket" was opened on "io".
  Session(asio::io_context& io, tcp::socket socket, std::string remote_address, std::string client,
          const Parts& parts)
      : remote_address_(std::move(remote_address)),
        client_(std::move(client)),
        io_(io),
        stream_(std::move(socket)),
        router_(parts.router),
        pool_(parts.pool),
        limits_(parts.limits),
        connections_(parts.connections),
        authenticates_(parts.authenticates) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { GiveUpPlace(); }

  // Starts reading on the connection's I/O thread, where all its work runs.
  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->NextRequest(); });
  }

  //---- A streamed answer (through a SessionStream, on the I/O thread)

  asio::io_context& io() { return io_; }

  void ReplyToStream(Response res, bool header_only, bool keep_alive) {
    gone_ = nullptr;
    Write(AnswerIn11(std::move(res), keep_alive), header_only);
  }

  void WriteStreamHeader(http::response_header<> head, bool header_only, bool keep_alive,
                         unsigned version, ResponseStream::Done done) {
    if (closed_) return done(false);
    StopWatching();
    streamed_.emplace();
    streamed_->base() = std::move(head);
    streamed_->version(11);
    if (streamed_->find(http::field::date) == streamed_->end()) {
      streamed_->set(http::field::date, FormatNow("%a, %d %b %Y %H:%M:%S GMT", Zone::kUtc));
    }
    unsigned status = streamed_->result_int();
    streamed_no_body_ = header_only || status / 100 == 1 || status == 204 || status == 304;
    if (!streamed_no_body_ && !streamed_->has_content_length()) {
      // The body's end is told by the last chunk, or by the close to a
      // client that knows no chunks.
      if (version == 11) {
        streamed_->chunked(true);
      } else {
        keep_alive = false;
      }
    }
    streamed_->keep_alive(keep_alive);
    streamed_->body().data = nullptr;
    streamed_->body().more = true;
    streamed_serializer_.emplace(*streamed_);
    stream_.expires_after(limits_.write_timeout);
    http::async_write_header(stream_, *streamed_serializer_,
                             [self = shared_from_this(), done](beast::error_code ec, size_t) {
                               self->StreamStepDone(ec, done);
                             });
  }

  void WriteStreamBody(std::string_view data, ResponseStream::Done done) {
    if (closed_) return done(false);
    if (streamed_no_body_ || data.empty()) return done(true);
    streamed_->body().data = const_cast<char*>(data.data());
    streamed_->body().size = data.size();
    streamed_->body().more = true;
    stream_.expires_after(limits_.write_timeout);
    http::async_write(stream_, *streamed_serializer_,
                      [self = shared_from_this(), done](beast::error_code ec, size_t) {
                        // The piece was taken; the serializer asks for the next.
                        if (ec == http::error::need_buffer) ec = {};
                        self->StreamStepDone(ec, done);
                      });
  }

  void EndStream() {
    gone_ = nullptr;
    if (closed_) return;
    if (streamed_no_body_) return StreamWritten({});
    streamed_->body().data = nullptr;
    streamed_->body().size = 0;
    streamed_->body().more = false;
    stream_.expires_after(limits_.write_timeout);
    http::async_write(
        stream_, *streamed_serializer_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->StreamWritten(ec); });
  }

  void AbortStream() {
    gone_ = nullptr;
    Close();
  }

  void SetGone(std::function<void()> gone) {
    if (!closed_) gone_ = std::move(gone);
  }

 private:
  void StreamStepDone(beast::error_code ec, const ResponseStream::Done& done) {
    if (ec) {
      gone_ = nullptr;  // told through "done"
      Close();
    }
    done(!ec);
  }

  // The streamed answer is written whole.
  void StreamWritten(beast::error_code ec) {
    bool keep_alive = streamed_->keep_alive();
    streamed_serializer_.reset();
    streamed_.reset();
    if (ec || !keep_alive) return Close();
    NextRequest();
  }

  void NextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    // Lowered to the route's own once the header tells the path.
    parser_->body_limit(std::max(limits_.body_limit, limits_.streamed_body_limit));
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    // Wait for the first byte of a request; only a client that logged in
    // may keep the connection idle for long.
    stream_.expires_after(authenticated_ ? limits_.idle_timeout
                                         : limits_.unauthenticated_idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    stream_.expires_after(limits_.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& req = parser_->get();
    if (req.version() / 10 != 1) {
      return Reject(ProtocolError(http::status::http_version_not_supported,
                                  "505 HTTP Version Not Supported"));
    }
    if (req.version() == 11 && req.find(http::field::host) == req.end()) {
      return Reject(ProtocolError(http::status::bad_request,
                                  "400 Bad Request: missing required Host header"));
    }
    if (req.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      // Without "chunked" last, the parser would take the body's length
      // from Content-Length or read none, where a proxy in front may have
      // decoded the encodings: the two would disagree on where the next
      // request starts.
      return Reject(ProtocolError(http::status::bad_request,
                                  "400 Bad Request: unsupported Transfer-Encoding"));
    }
    size_t body_limit = BodyLimitFor(req.target());
    if (parser_->content_length().value_or(0) > body_limit) {
      return Reject(ProtocolError(http::status::payload_too_large, "413 Request Entity Too Large"));
    }
    parser_->body_limit(body_limit);
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      // The client waits for a go-ahead before it sends the body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(limits_.write_timeout);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // A streamed route (a query) may take a larger body than the others.
  size_t BodyLimitFor(std::string_view target) const {
    std::string path, query;
    bool streams = ParseTarget(target, &path, &query) && router_.Streams(path);
    return streams ? limits_.streamed_body_limit : limits_.body_limit;
  }

  void ReadBody() {
    stream_.expires_after(limits_.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return Reject(ProtocolError(http::status::payload_too_large, "413 Request Entity Too Large"));
    }
    if (ec == http::error::header_limit) {
      return Reject(ProtocolError(http::status::request_header_fields_too_large,
                                  "431 Request Header Fields Too Large"));
    }
    // Expected ends: the client went away or stayed silent too long.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == http::error::partial_message) {
      return Close();
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      // Not HTTP.
      return Reject(ProtocolError(http::status::bad_request, "400 Bad Request"));
    }
    Close();
  }

  void Dispatch() {
    stream_.expires_never();
    auto request = std::make_shared<Request>();
    request->message = parser_->release();
    request->remote_address = remote_address_;
    if (!ParseTarget(request->message.target(), &request->path, &request->raw_query)) {
      return Reject(ProtocolError(http::status::bad_request, "400 Bad Request: invalid URI"));
    }
    if (!authenticated_ && authenticates_) authenticated_ = authenticates_(*request);
    bool head = request->message.method() == http::verb::head;
    bool keep_alive = request->message.keep_alive();
    Router::Plan plan = router_.PlanFor(*request);
    const Router::Cost cost = plan.cost;
    if (cost == Router::Cost::kQuick) {
      // Answered from memory: a hand-off to a worker would cost more than
      // the operation itself, and nothing here can stall other connections.
      return router_.Serve(*request, std::move(plan), [&](Response res) {
        Write(AnswerIn11(std::move(res), keep_alive), head);
      });
    }
    // Answered on a worker, or on whichever thread completes an operation
    // answered later; the response comes back to the connection's thread.
    Router::Reply reply = [self = shared_from_this(), head, keep_alive](Response res) {
      asio::post(self->stream_.get_executor(),
                 [self, res = AnswerIn11(std::move(res), keep_alive), head]() mutable {
                   self->Write(std::move(res), head);
                 });
    };
    if (cost == Router::Cost::kLater) {
      WatchForClose();
      return router_.Serve(*request, std::move(plan), std::move(reply));
    }
    if (cost == Router::Cost::kStreamed) {
      // No time limit applies while the operation waits for what it
      // streams: it bounds that itself.
      WatchForClose();
      auto stream = std::make_shared<SessionStream>(shared_from_this(), head, keep_alive,
                                                    request->message.version());
      return router_.ServeStreamed(*request, std::move(stream));
    }
    pool_.Submit([self = shared_from_this(), request, plan = std::move(plan),
                  reply = std::move(reply)]() mutable {
      self->router_.Serve(*request, std::move(plan), std::move(reply));
    });
  }

  // While an answer comes later (a failed login's, held back), waits for
  // the client to close the connection, and then closes it: a client that
  // went away keeps no place. Bytes sent meanwhile (a pipelined request)
  // end the watch; they are read once the answer is written.
  void WatchForClose() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->watching_) return;
          char byte;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            self->watching_ = false;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            self->WatchForClose();
          } else {
            self->Close();  // the end of the stream, or a reset
          }
        });
  }

  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // Answers a request that cannot be served and closes the connection.
  void Reject(Response res) {
    res.keep_alive(false);
    Write(std::move(res), false);
  }

  void Write(Response res, bool header_only) {
    if (closed_) return;  // its client went away while the answer was on its way
    StopWatching();
    response_ = std::move(res);
    response_.set(http::field::date, FormatNow("%a, %d %b %Y %H:%M:%S GMT", Zone::kUtc));
    response_.prepare_payload();
    serializer_.emplace(response_);
    stream_.expires_after(limits_.write_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->Close();
      self->serializer_.reset();
      self->NextRequest();
    };
    if (header_only) {
      http::async_write_header(stream_, *serializer_, done);
    } else {
      http::async_write(stream_, *serializer_, done);
    }
  }

  // The place is given up before the socket closes, so that a client that
  // sees the close can open another connection at once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    watching_ = false;
    GiveUpPlace();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
    if (gone_) std::exchange(gone_, nullptr)();
  }

  // Counts the connection out of the open ones, once: when it is closed,
  // even while an answer on its way still holds the session.
  void GiveUpPlace() {
    if (!counted_) return;
    counted_ = false;
    connections_.Leave(client_);
  }

  // All members are used on the connection's I/O thread only.
  const std::string remote_address_;
  const std::string client_;  // the network counted in connections_
  asio::io_context& io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Router& router_;
  WorkerPool& pool_;
  const ServerLimits& limits_;
  Connections& connections_;
  const HttpServer::Authenticates& authenticates_;
  bool counted_ = true;         // still counted in connections_
  bool closed_ = false;         // Close() ran
  bool watching_ = false;       // WatchForClose() waits
  bool authenticated_ = false;  // a request carried the right login
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  // A streamed answer being written, its body in pieces.
  std::optional<http::response<http::buffer_body>> streamed_;
  std::optional<http::response_serializer<http::buffer_body>> streamed_serializer_;
  bool streamed_no_body_ = false;  // its head alone is sent
  std::function<void()> gone_;     // told when the client leaves a streamed answer
};

asio::io_context& SessionStream::context() { return session_->io(); }

void SessionStream::Reply(Response response) {
  if (std::exchange(finished_, true)) return;
  session_->ReplyToStream(std::move(response), header_only_, keep_alive_);
}

void SessionStream::WriteHeader(http::response_header<> head, Done done) {
  if (finished_) return done(false);
  session_->WriteStreamHeader(std::move(head), header_only_, keep_alive_, version_,
                              std::move(done));
}

void SessionStream::WriteBody(std::string_view data, Done done) {
  if (finished_) return done(false);
  session_->WriteStreamBody(data, std::move(done));
}

void SessionStream::End() {
  if (!std::exchange(finished_, true)) session_->EndStream();
}

void SessionStream::Abort() {
  if (!std::exchange(finished_, true)) session_->AbortStream();
}

void SessionStream::OnClientGone(std::function<void()> gone) {
  if (!finished_) session_->SetGone(std::move(gone));
}

//------------------------------------------------------------------------------
// Listening

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return contexts;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Logs the refusals of one kind: the first at once, later ones at most
// every 10 s, counting those since the line before; those held back at the
// end of a burst once the interval has passed. Used on the accepting
// thread only.
class RefusalLog {
 public:
  // "line" makes the line telling "refused" refusals, the last from "from".
  using Line = std::function<std::string(uint64_t refused, const std::string& from)>;

  RefusalLog(asio::io_context& io, Line line) : timer_(io), line_(std::move(line)) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void Refused(std::string from) {
    last_from_ = std::move(from);
    Tell(limiter_.Count());
    ReportHeldBack();
  }

 private:
  void Tell(uint64_t refused) {
    if (refused > 0) Log(line_(refused, last_from_));
  }

  // Tells the refusals the limiter held back once its interval has
  // passed, so the end of a burst is logged too.
  void ReportHeldBack() {
    if (armed_ || !limiter_.holding()) return;
    armed_ = true;
    timer_.expires_after(limiter_.interval());
    timer_.async_wait([this](beast::error_code) {
      armed_ = false;
      Tell(limiter_.Flush());
      ReportHeldBack();  // when a line came between, too soon
    });
  }

  LogRateLimiter limiter_{std::chrono::seconds(10)};
  asio::steady_timer timer_;
  const Line line_;
  bool armed_ = false;
  std::string last_from_;  // the address of the latest refusal
};

std::optional<HostPort> SplitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace

Admission Admit(size_t open, size_t open_from_client, const ServerLimits& limits) {
  if (open >= limits.max_connections) return Admission::kServerFull;
  if (open_from_client >= limits.max_connections_per_client) return Admission::kClientFull;
  return Admission::kAdmit;
}

//------------------------------------------------------------------------------

class HttpServer::Impl {
 public:
  Impl(const Router& router, ServerLimits limits, Authenticates authenticates)
      : router_(router),
        limits_(limits),
        authenticates_(std::move(authenticates)),
        connections_(limits_),
        contexts_(MakeContexts(limits.io_threads)),
        acceptor_(*contexts_.front()),
        retry_(*contexts_.front()),
        server_full_(*contexts_.front(),
                     [max = limits.max_connections](uint64_t refused, const std::string&) {
                       return "Connection limit of " + std::to_string(max) + " reached: refused " +
                              std::to_string(refused);
                     }),
        client_full_(
            *contexts_.front(),
            [max = limits.max_connections_per_client](uint64_t refused, const std::string& from) {
              return "Connection limit of " + std::to_string(max) +
                     " per client reached: refused " + std::to_string(refused) +
                     ", the last from " + (from.empty() ? "an unknown address" : from);
            }),
        pool_(limits.max_workers) {}

  Status Listen(const std::string& address) {
    auto fail = [&](std::string_view op, const beast::error_code& ec) {
      return Error::New("listen tcp " + address + ": " + std::string(op) + ": " + ec.message());
    };
    std::optional<HostPort> hp = SplitHostPort(address);
    if (!hp)
      return Error::New("listen tcp " + address + ": address " + address +
                        ": missing port in address");

    beast::error_code ec;
    std::vector<tcp::endpoint> candidates;
    tcp::resolver resolver(*contexts_.front());
    if (hp->host.empty()) {
      // Every interface: IPv6 with IPv4 mapped where the host has IPv6.
      auto results = resolver.resolve(tcp::v6(), "::", hp->port, tcp::resolver::numeric_host, ec);
      if (ec) return fail("lookup", ec);
      candidates = {results.begin()->endpoint(),
                    tcp::endpoint(tcp::v4(), results.begin()->endpoint().port())};
    } else {
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec) return fail("lookup", ec);
      candidates = {results.begin()->endpoint()};
    }

    for (const tcp::endpoint& ep : candidates) {
      acceptor_.open(ep.protocol(), ec);
      if (ec) continue;  // e.g. no IPv6 on this host: try the next
      if (ep.protocol() == tcp::v6() && hp->host.empty())
        acceptor_.set_option(asio::ip::v6_only(false), ec);
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor_.bind(ep, ec);
      if (ec) return fail("bind", ec);
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen", ec);
      return {};
    }
    return fail("socket", ec);
  }

  void Serve() {
    Accept();
    std::vector<std::thread> others;
    // Each context runs until the process ends, with or without connections.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (auto& io : contexts_) keep.push_back(asio::make_work_guard(*io));
    for (size_t i = 1; i < contexts_.size(); ++i) {
      others.emplace_back([io = contexts_[i].get()] { io->run(); });
    }
    contexts_.front()->run();
    for (std::thread& t : others) t.join();
  }

 private:
  void Accept() {
    // Connections are dealt to the I/O threads in turn; each stays on its
    // thread for life, so its handlers never run at the same time and never
    // pass between threads.
    asio::io_context& io = *contexts_[next_context_++ % contexts_.size()];
    acceptor_.async_accept(io, [this, &io](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // Out of descriptors or similar: wait a little rather than spin.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      std::string address = RemoteAddress(socket);
      std::string client = ClientNetwork(address);
      switch (connections_.Enter(client)) {
        case Admission::kAdmit:
          std::make_shared<Session>(io, std::move(socket), std::move(address), std::move(client),
                                    parts_)
              ->Start();
          break;
        case Admission::kServerFull:
          Refuse(socket, server_full_, std::move(address));
          break;
        case Admission::kClientFull:
          Refuse(socket, client_full_, std::move(address));
          break;
      }
      Accept();
    });
  }

  // Closes a connection beyond a limit before reading anything from it.
  static void Refuse(tcp::socket& socket, RefusalLog& log, std::string address) {
    beast::error_code ignored;
    socket.close(ignored);
    log.Refused(std::move(address));
  }

  const Router& router_;
  const ServerLimits limits_;
  const Authenticates authenticates_;
  // Before the contexts: the sessions they hold count out here as they end.
  Connections connections_;
  // One context per I/O thread, each run by that thread alone; the first
  // also accepts.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  size_t next_context_ = 0;  // used by the accepting thread only
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  RefusalLog server_full_;  // the limit of all connections
  RefusalLog client_full_;  // the limit of one client's
  WorkerPool pool_;         // its tasks post to the contexts, so it must end first
  const Session::Parts parts_{router_, pool_, limits_, connections_, authenticates_};
};

HttpServer::HttpServer(const Router& router, ServerLimits limits, Authenticates authenticates)
    : impl_(std::make_unique<Impl>(router, limits, std::move(authenticates))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(const std::string& address) { return impl_->Listen(address); }

void HttpServer::Serve() { impl_->Serve(); }

}  // namespace mapkeeper
