// The connection task and the call layer of the Aria2Client. The typed
// download operations are in download_operations.cpp.

#include "aria2/aria2_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <future>
#include <map>
#include <thread>
#include <utility>

#include "aria2/duration_text.h"
#include "common/log.h"

namespace mapkeeper {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Generous enough for the full status objects of 100 downloads with many
// files each.
constexpr size_t kReadMessageMax = 64 << 20;

}  // namespace

// Everything here is used on "thread" only, except "io" for posting.
struct Aria2Client::Loop {
  Loop() : redial_timer(io), call_timer(io), work(asio::make_work_guard(io)) {}

  // The TLS context with the platform's trust store, made on first use: a
  // ws URL never needs it, and making one initialises all of OpenSSL. A
  // store that cannot be loaded shows as failed TLS handshakes.
  asio::ssl::context* Tls() {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      boost::system::error_code ignored;
      tls->set_default_verify_paths(ignored);
    }
    return &*tls;
  }

  // A call waiting for its reply; its time runs once the request is written.
  struct Waiting {
    ReplyHandler done;
    std::optional<Clock::time_point> written;  // when its request was written
  };

  std::optional<asio::ssl::context> tls;  // first: connections in "io" refer to it
  asio::io_context io;
  asio::steady_timer redial_timer;
  RpcReader reader;  // every incoming message is read here
  std::map<int64_t, Waiting> pending;
  Clock::time_point heard;  // when aria2 last sent anything, or was dialed
  // Fails the calls whose time is up; armed while a written call waits.
  asio::steady_timer call_timer;
  bool call_timer_armed = false;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

Aria2Client::Aria2Client(std::string rpc_url, std::string secret, Aria2Timeouts timeouts)
    : url_(ParseWsUrl(rpc_url)),
      secret_(std::move(secret)),
      timeouts_(timeouts),
      loop_(std::make_unique<Loop>()) {
  asio::post(loop_->io, [this] { connectLoop(); });
  loop_->thread = std::thread([this] { loop_->io.run(); });
}

Aria2Client::~Aria2Client() {
  loop_->io.stop();
  loop_->thread.join();
  conn_.reset();  // before the I/O objects it was built on
  loop_.reset();
}

bool Aria2Client::IsConnected() const {
  MutexLock lock(&mu_);
  return conn_ != nullptr && responding_;
}

//------------------------------------------------------------------------------
// Calls

namespace {

// The outcome a reply gives its call.
Result<RpcResult> Outcome(RpcResponse r) {
  if (r.error) {
    return Error::New("RPC error " + std::to_string(r.error->code) + ": " + r.error->message);
  }
  return std::move(r.result);
}

}  // namespace

Result<RpcResult> Aria2Client::call(std::string method, Json params) {
  std::promise<Result<RpcResult>> outcome;
  std::future<Result<RpcResult>> done = outcome.get_future();
  startCalls({{std::move(method), std::move(params)}},
             {[&outcome](Result<RpcResult> r) { outcome.set_value(std::move(r)); }});
  return done.get();
}

void Aria2Client::startCalls(std::vector<CallRequest> requests,
                             std::vector<ReplyHandler> handlers) {
  // Ids are consumed even when the calls are refused.
  int64_t first_id;
  std::shared_ptr<WsConnection> conn;
  bool responding;
  {
    MutexLock lock(&mu_);
    first_id = call_id_ + 1;
    call_id_ += static_cast<int64_t>(requests.size());
    conn = conn_;
    responding = responding_;
  }
  if (conn == nullptr || !responding) {
    Error refused = conn == nullptr ? Error::New("not connected to aria2") : notResponding();
    for (ReplyHandler& done : handlers) done(refused);
    return;
  }
  std::vector<std::string> messages;
  for (size_t i = 0; i < requests.size(); ++i) {
    RpcRequest request{first_id + static_cast<int64_t>(i), std::move(requests[i].method),
                       Json::array()};
    if (!secret_.empty()) request.params.push_back("token:" + secret_);
    for (Json& p : requests[i].params) request.params.push_back(std::move(p));
    messages.push_back(request.Encode());
  }
  // Written to the connection read above, even if the connection task has
  // replaced it meanwhile.
  asio::post(loop_->io, [this, conn = std::move(conn), first_id, messages = std::move(messages),
                         handlers = std::move(handlers)]() mutable {
    writeCalls(conn, first_id, std::move(messages), std::move(handlers));
  });
}

void Aria2Client::writeCalls(const std::shared_ptr<WsConnection>& conn, int64_t first_id,
                             std::vector<std::string> messages,
                             std::vector<ReplyHandler> handlers) {
  // Registered before the requests are written, so no reply arrives unclaimed.
  for (size_t i = 0; i < handlers.size(); ++i) {
    loop_->pending.emplace(first_id + static_cast<int64_t>(i),
                           Loop::Waiting{std::move(handlers[i]), {}});
  }
  size_t count = messages.size();
  conn->Write(std::move(messages), [this, first_id, count](const Status& written) {
    onCallsWritten(first_id, count, written);
  });
}

void Aria2Client::onCallsWritten(int64_t first_id, size_t count, const Status& written) {
  for (int64_t id = first_id; id < first_id + static_cast<int64_t>(count); ++id) {
    if (!written.ok()) {
      if (std::optional<ReplyHandler> done = takePending(id)) {
        (*done)(Error::Wrap("write failed: ", written.error()));
      }
      continue;
    }
    auto waiting = loop_->pending.find(id);
    if (waiting == loop_->pending.end()) continue;  // answered or failed already
    const Clock::time_point now = Clock::now();
    waiting->second.written = now;
    if (!loop_->call_timer_armed) watchCalls(now + std::min(timeouts_.call, timeouts_.silence));
  }
}

void Aria2Client::watchCalls(Clock::time_point at) {
  // One timer for every waiting call rather than one each, which would
  // cost setting and cancelling it per call. A call is looked at when its
  // silence is up (unless aria2 was heard from since its request was
  // written) and when its time is up; both only grow for later calls, so
  // the timer is due at the earliest. A reply leaves it running, and when
  // it fires it fails what is due and waits on for the next time.
  loop_->call_timer_armed = true;
  loop_->call_timer.expires_at(at);
  loop_->call_timer.async_wait([this](boost::system::error_code ec) {
    loop_->call_timer_armed = false;
    if (!ec) expireCalls();
  });
}

void Aria2Client::expireCalls() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<int64_t> due;
  for (const auto& [id, waiting] : loop_->pending) {
    if (!waiting.written) continue;  // not written yet
    const Clock::time_point deadline = *waiting.written + timeouts_.call;
    Clock::time_point at = deadline;
    if (loop_->heard < *waiting.written) {
      const Clock::time_point quiet = *waiting.written + timeouts_.silence;
      if (quiet <= now && quiet < deadline) return giveUpOnSilence();
      at = std::min(at, quiet);
    }
    if (at <= now) {
      due.push_back(id);
    } else if (!next || at < *next) {
      next = at;
    }
  }
  if (next) watchCalls(*next);
  for (int64_t id : due) {
    if (std::optional<ReplyHandler> done = takePending(id)) {
      (*done)(Error::New("aria2 RPC call timed out after " + DurationText(timeouts_.call)));
    }
  }
}

void Aria2Client::giveUpOnSilence() {
  Error silent = notResponding();
  Log(silent.message() + "; calls fail until it answers");
  setResponding(false);
  std::map<int64_t, Loop::Waiting> waiting;
  waiting.swap(loop_->pending);
  for (auto& [id, call] : waiting) call.done(silent);
}

Error Aria2Client::notResponding() const {
  return Error::New("aria2 is not responding (nothing received for " +
                    DurationText(timeouts_.silence) + ")");
}

std::optional<Aria2Client::ReplyHandler> Aria2Client::takePending(int64_t id) {
  auto it = loop_->pending.find(id);
  if (it == loop_->pending.end()) return std::nullopt;
  ReplyHandler done = std::move(it->second.done);
  loop_->pending.erase(it);
  return done;
}

//------------------------------------------------------------------------------
// Connection task

void Aria2Client::connectLoop() {
  if (!url_.ok()) return onDialed(url_.error());
  WsLimits limits{timeouts_.handshake, timeouts_.write, kReadMessageMax};
  WsConnection::Dial(
      loop_->io, url_->tls ? loop_->Tls() : nullptr, *url_, limits,
      [this](Result<std::shared_ptr<WsConnection>> conn) { onDialed(std::move(conn)); });
}

void Aria2Client::onDialed(Result<std::shared_ptr<WsConnection>> conn) {
  if (!conn.ok()) {
    Error failed = Error::Wrap("dial failed: ", conn.error());
    Log("aria2 connection failed: " + failed.message() + ", retrying in " +
        DurationText(timeouts_.redial) + "...");
    setConnection(nullptr);
    return redialLater();
  }
  loop_->heard = Clock::now();
  setConnection(*conn);
  setResponding(true);
  readLoop(*conn);
}

void Aria2Client::readLoop(std::shared_ptr<WsConnection> conn) {
  conn->Read([this, conn](Result<std::string_view> message) {
    if (!message.ok()) return onConnectionLost(conn, message.error());
    dispatch(*message);
    readLoop(conn);
  });
}

void Aria2Client::dispatch(std::string_view message) {
  // Anything at all, even a message that cannot be read, shows that aria2
  // is alive.
  loop_->heard = Clock::now();
  if (!setResponding(true)) Log("aria2 is responding again");
  Result<RpcResponse> r = loop_->reader.Decode(message);
  if (!r.ok()) return Log("aria2: failed to parse message: " + r.error().message());
  std::optional<ReplyHandler> done = takePending(r->id);
  if (!done) {
    return Log("aria2: received message with no pending caller (id=" + std::to_string(r->id) + ")");
  }
  (*done)(Outcome(std::move(r.value())));
}

void Aria2Client::onConnectionLost(const std::shared_ptr<WsConnection>& conn, const Error& cause) {
  Log("aria2 read error: " + cause.message());
  setConnection(nullptr);
  conn->Close();
  failAllPending(Error::New("connection lost"));
  redialLater();
}

void Aria2Client::failAllPending(const Error& cause) {
  std::map<int64_t, Loop::Waiting> waiting;
  waiting.swap(loop_->pending);
  for (auto& [id, call] : waiting) {
    RpcResponse failed;
    failed.id = id;
    failed.error = RpcError{-1, cause.message()};
    call.done(Outcome(std::move(failed)));
  }
}

void Aria2Client::redialLater() {
  loop_->redial_timer.expires_after(timeouts_.redial);
  loop_->redial_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) connectLoop();
  });
}

void Aria2Client::setConnection(std::shared_ptr<WsConnection> conn) {
  MutexLock lock(&mu_);
  conn_ = std::move(conn);
}

bool Aria2Client::setResponding(bool responding) {
  MutexLock lock(&mu_);
  return std::exchange(responding_, responding);
}

}  // namespace mapkeeper
