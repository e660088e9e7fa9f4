/*
 * Runs a WebSocket server on a thread of its own, where a single io_context accepts connections,
 * reads messages, runs the script and writes the replies. Send and Drop post their work to that
 * context, so the connections and latest_ are touched by one thread and need no lock. mu_ guards
 * just the message record and the connection count, which the test reads from its own thread. A
 * pending handler holds a shared_ptr to its connection, which keeps the connection alive until the
 * operation ends.
 */
#include "support/scripted_ws_peer.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace mapkeeper::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection; used on the peer's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using OnMessage = std::function<void(const std::shared_ptr<Connection>&, std::string)>;

  explicit Connection(tcp::socket socket) : ws_(std::move(socket)) {}

  void Accept(std::function<void()> accepted) {
    ws_.async_accept([self = shared_from_this(), accepted](beast::error_code ec) {
      if (!ec) accepted();
    });
  }

  void ReadLoop(OnMessage on_message) {
    ws_.async_read(buffer_, [self = shared_from_this(), on_message](beast::error_code ec, size_t) {
      if (ec) return;
      std::string message = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      self->buffer_.consume(self->buffer_.size());
      on_message(self, std::move(message));
      self->ReadLoop(on_message);
    });
  }

  void Send(std::string message) {
    outgoing_.push_back(std::move(message));
    // A stream allows one async_write at a time, and the front message stays queued until its
    // write completes. Size 1 thus means nothing is in flight. With three replies, the first
    // starts writing, the others see sizes 2 and 3 and wait for WriteFront's handler to reach
    // them.
    if (outgoing_.size() == 1) WriteFront();
  }

  void Drop() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  void WriteFront() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outgoing_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->outgoing_.pop_front();
                      if (!ec && !self->outgoing_.empty()) self->WriteFront();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
};

}  // namespace

class ScriptedWsPeer::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(options_.port))) {
    // Queued before the thread starts, because run() returns at once when it has no work.
    AcceptNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // stop() makes run() return even with operations pending; the join must finish before the
    // members the handlers use are destroyed.
    io_.stop();
    thread_.join();
  }

  // Asks the socket, since options_.port may be 0 and the kernel then picks the number.
  int port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  int connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }

  void Send(std::string message) {
    asio::post(io_, [this, message = std::move(message)]() mutable {
      if (latest_) latest_->Send(std::move(message));
    });
  }

  void Drop() {
    asio::post(io_, [this] {
      if (latest_) latest_->Drop();
    });
  }

 private:
  void AcceptNext() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<Connection>(std::move(socket));
      conn->Accept([this, conn] { OnAccepted(conn); });
      AcceptNext();
    });
  }

  void OnAccepted(const std::shared_ptr<Connection>& conn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    latest_ = conn;
    // With no read pending, latest_ is what keeps this connection open, until a newer one replaces
    // it.
    if (!options_.read) return;
    conn->ReadLoop([this](const std::shared_ptr<Connection>& from, std::string message) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(message);
      }
      // The lock is released by now, so a script may call received() or connections() without
      // deadlock.
      if (!options_.script) return;
      for (std::string& reply : options_.script(message)) from->Send(std::move(reply));
    });
  }

  const Options options_;
  // Declared before acceptor_ and latest_, whose sockets refer to it, so that it is destroyed
  // after them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Connection> latest_;  // peer's thread only
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  int connections_ = 0;                // guarded by mu_
};

ScriptedWsPeer::ScriptedWsPeer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
ScriptedWsPeer::~ScriptedWsPeer() = default;
int ScriptedWsPeer::port() const { return impl_->port(); }
std::string ScriptedWsPeer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/jsonrpc";
}
std::vector<std::string> ScriptedWsPeer::received() const { return impl_->received(); }
int ScriptedWsPeer::connections() const { return impl_->connections(); }
void ScriptedWsPeer::Send(std::string message) { impl_->Send(std::move(message)); }
void ScriptedWsPeer::Drop() { impl_->Drop(); }

}  // namespace mapkeeper::testing
