// The connection task and the call layer of the Aria2Client. The typed
// download operations are in download_operations.cpp.

#include "aria2/aria2_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <thread>

#include "aria2/duration_text.h"
#include "common/log.h"

namespace mapkeeper {

namespace asio = boost::asio;

namespace {

// Generous enough for the full status objects of 100 downloads with many
// files each.
constexpr size_t kReadMessageMax = 64 << 20;

}  // namespace

// Everything here is used on "thread" only, except "io" for posting.
struct Aria2Client::Loop {
  Loop() : redial_timer(io), work(asio::make_work_guard(io)) {}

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

  std::optional<asio::ssl::context> tls;  // first: connections in "io" refer to it
  asio::io_context io;
  asio::steady_timer redial_timer;
  RpcReader reader;  // every incoming message is read on "thread"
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
  std::lock_guard<std::mutex> lock(mu_);
  return conn_ != nullptr;
}

//------------------------------------------------------------------------------
// Calls

Result<RpcResult> Aria2Client::call(std::string_view method, Json params) {
  std::vector<CallRequest> one;
  one.push_back({method, std::move(params)});
  return finishCall(std::move(startCalls(std::move(one)).front()));
}

std::vector<Result<Aria2Client::PendingCall>> Aria2Client::startCalls(
    std::vector<CallRequest> requests) {
  // Ids are consumed even when the calls are refused.
  int64_t first_id;
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first_id = call_id_ + 1;
    call_id_ += static_cast<int64_t>(requests.size());
    conn = conn_;
  }
  auto failAll = [&](const Error& e) {
    std::vector<Result<PendingCall>> failed;
    for (size_t i = 0; i < requests.size(); ++i) failed.emplace_back(e);
    return failed;
  };
  if (conn == nullptr) return failAll(Error::New("not connected to aria2"));

  std::vector<std::future<RpcResponse>> replies;
  std::vector<std::string> messages;
  for (size_t i = 0; i < requests.size(); ++i) {
    int64_t id = first_id + static_cast<int64_t>(i);
    replies.push_back(addPending(id));
    RpcRequest request{id, std::string(requests[i].method), Json::array()};
    if (!secret_.empty()) request.params.push_back("token:" + secret_);
    for (Json& p : requests[i].params) request.params.push_back(std::move(p));
    messages.push_back(request.Encode());
  }
  if (Status written = conn->Write(std::move(messages)); !written.ok()) {
    for (size_t i = 0; i < requests.size(); ++i) takePending(first_id + static_cast<int64_t>(i));
    return failAll(Error::Wrap("write failed: ", written.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.call;
  std::vector<Result<PendingCall>> started;
  for (size_t i = 0; i < requests.size(); ++i) {
    started.push_back(PendingCall{first_id + static_cast<int64_t>(i), std::move(replies[i]), deadline});
  }
  return started;
}

Result<RpcResult> Aria2Client::finishCall(Result<PendingCall> started) {
  if (!started.ok()) return started.error();
  PendingCall& c = *started;
  // A slot that is gone when the wait ends has been taken by a deliverer,
  // whose value is on its way.
  if (c.reply.wait_until(c.deadline) != std::future_status::ready && takePending(c.id)) {
    return Error::New("aria2 RPC call timed out after " + DurationText(timeouts_.call));
  }
  RpcResponse r = c.reply.get();
  if (r.error) {
    return Error::New("RPC error " + std::to_string(r.error->code) + ": " + r.error->message);
  }
  return std::move(r.result);
}

std::future<RpcResponse> Aria2Client::addPending(int64_t id) {
  std::promise<RpcResponse> slot;
  std::future<RpcResponse> reply = slot.get_future();
  std::lock_guard<std::mutex> lock(pending_mu_);
  pending_.emplace(id, std::move(slot));
  return reply;
}

std::optional<std::promise<RpcResponse>> Aria2Client::takePending(int64_t id) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  std::promise<RpcResponse> slot = std::move(it->second);
  pending_.erase(it);
  return slot;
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
  setConnection(*conn);
  readLoop(*conn);
}

void Aria2Client::readLoop(std::shared_ptr<WsConnection> conn) {
  conn->Read([this, conn](Result<std::string> message) {
    if (!message.ok()) return onConnectionLost(conn, message.error());
    dispatch(*message);
    readLoop(conn);
  });
}

void Aria2Client::dispatch(const std::string& message) {
  Result<RpcResponse> r = loop_->reader.Decode(message);
  if (!r.ok()) return Log("aria2: failed to parse message: " + r.error().message());
  std::optional<std::promise<RpcResponse>> slot = takePending(r->id);
  if (!slot) {
    return Log("aria2: received message with no pending caller (id=" + std::to_string(r->id) + ")");
  }
  slot->set_value(std::move(r.value()));
}

void Aria2Client::onConnectionLost(const std::shared_ptr<WsConnection>& conn, const Error& cause) {
  Log("aria2 read error: " + cause.message());
  setConnection(nullptr);
  conn->Close();
  failAllPending(Error::New("connection lost"));
  redialLater();
}

void Aria2Client::failAllPending(const Error& cause) {
  std::map<int64_t, std::promise<RpcResponse>> waiting;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    RpcResponse failed;
    failed.id = id;
    failed.error = RpcError{-1, cause.message()};
    slot.set_value(std::move(failed));
  }
}

void Aria2Client::redialLater() {
  loop_->redial_timer.expires_after(timeouts_.redial);
  loop_->redial_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) connectLoop();
  });
}

void Aria2Client::setConnection(std::shared_ptr<WsConnection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = std::move(conn);
}

}  // namespace mapkeeper
