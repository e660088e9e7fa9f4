/*
 * Serves scripted HTTP replies with blocking Asio calls, one thread accepting and one more per
 * connection. Each connection thread reads a request, records it, asks the handler for a reply and
 * writes it, looping while the connection is kept alive. The threads share stopping_ and the lists
 * under mu_, and wake_ ends their waits. The destructor relies on every blocking step being woken
 * before it joins the threads.
 */
#include "support/fake_http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mapkeeper::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class FakeHttpServer::Impl {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor already listens
  // once it is constructed, so a client may connect as soon as the constructor returns.
  explicit Impl(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body, when the members declared below accept_thread_, such as mu_, exist too.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // Shutting a socket down wakes a thread blocked reading from it. The sockets still belong to
      // their Serve threads, which remove their pointers under this same lock.
      for (tcp::socket* s : open_) {
        beast::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    wake_.notify_all();
    // A blocking accept() does not notice the acceptor closing; a connection
    // of our own wakes it, and it then sees stopping_.
    beast::error_code ignored;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    accept_thread_.join();
    acceptor_.close(ignored);
    // No lock is needed, as the accept thread has ended and nothing else appends. Holding mu_ here
    // would deadlock with Serve, which takes it to finish. A handler that is still running delays
    // the join until it returns.
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  std::vector<FakeRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mu_);
      if (ec || stopping_) return;
      connections_.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { Serve(*s); });
    }
  }

  void Serve(tcp::socket& socket) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A thread that gets here after the destructor's shutdown pass would not be in open_, and
      // its read would never be woken.
      if (stopping_) return;
      open_.push_back(&socket);
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      FakeRequest fr{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps its last value; "Content-Type" is found under "content-type".
        fr.headers[name] = std::string(field.value());
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler runs, so a test sees the request even when its reply is late
        // or never comes.
        requests_.push_back(fr);
      }
      // Called without mu_, so a handler may block or call requests(). Handlers for different
      // connections can run at the same time and must guard what they share.
      FakeReply reply = handler_(fr);
      if (reply.hang && !reply.raw) {
        HoldUntilStop();
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (reply.delay.count() > 0) {
          wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        if (stopping_) break;
      }
      if (reply.raw) {
        asio::write(socket, asio::buffer(*reply.raw), ec);
        if (reply.hang) HoldUntilStop();
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      // set() replaces, so of two scripted headers with the same name the last is sent.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      // Sets Content-Length from the real body, over a scripted one; a false length has to be sent
      // through "raw".
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The pointer must go before the socket does, or the destructor would shut down a dead object.
    std::erase(open_, &socket);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void HoldUntilStop() {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait(lock, [this] { return stopping_; });
  }

  const Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                 // guarded by mu_
  std::vector<std::thread> connections_;  // guarded by mu_ until the destructor
  std::vector<tcp::socket*> open_;        // guarded by mu_
  std::vector<FakeRequest> requests_;     // guarded by mu_
};

FakeHttpServer::FakeHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {}
FakeHttpServer::~FakeHttpServer() = default;
int FakeHttpServer::port() const { return impl_->port(); }
std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<FakeRequest> FakeHttpServer::requests() const { return impl_->requests(); }

}  // namespace mapkeeper::testing
