/*
 * Gives tests two blocking ways to talk to a server on 127.0.0.1. Fetch builds one well-formed
 * request with Beast, sends it on a connection of its own and returns the parsed reply.
 * RawConnection sends bytes exactly as given over a plain socket and returns the bytes that come
 * back, unparsed. Its Request and Exchange share SendAll and ReceiveUntil, and differ in when they
 * consider the answer finished.
 */
#include "support/http_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace mapkeeper::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(const std::string& a, const std::string& b) { return beast::iequals(a, b); }

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one both give "", so
// HasHeader is needed to tell them apart.
std::string FetchResult::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool FetchResult::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

FetchResult Fetch(int port, const std::string& method, const std::string& target,
                  const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& from) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  stream.socket().open(tcp::v4());
  // Binding before connecting makes "from" the client address the server sees; port 0 leaves the
  // source port to the system.
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  stream.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after Host, so a caller can replace it.
  for (const auto& [n, v] : headers) req.set(n, v);
  req.body() = body;
  // An empty POST or PUT still announces Content-Length: 0, while a GET without a body carries no
  // length.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  req.keep_alive(false);
  http::write(stream, req);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB; a longer body fails the read, and Fetch throws.
  parser.body_limit(64 << 20);
  // A reply to HEAD may announce a length but carries no body, so without this the read would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) throw std::runtime_error("reading the reply: " + ec.message());
  auto res = parser.release();
  FetchResult result;
  result.status = static_cast<int>(res.result_int());
  // Repeated headers stay separate entries, in the order received.
  for (const auto& field : res) result.headers.emplace_back(field.name_string(), field.value());
  result.body = std::move(res.body());
  return result;
}

// A plain socket: a test holds hundreds of these at once, and every Asio
// context would cost descriptors of its own.
struct RawConnection::Impl {
  int fd = -1;
};

RawConnection::RawConnection(int port, const std::string& from) : impl_(std::make_unique<Impl>()) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test starts; a copy there would hold the
  // connection open after close().
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(impl_->fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    // The message is saved first because close() may change errno. The close is needed here, since
    // the destructor does not run when the constructor throws.
    std::string error = std::strerror(errno);
    ::close(impl_->fd);
    throw std::runtime_error("bind " + from + ": " + error);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string error = std::strerror(errno);
    ::close(impl_->fd);
    throw std::runtime_error("connect: " + error);
  }
}

RawConnection::~RawConnection() { ::close(impl_->fd); }

namespace {

// Appends to "received" what arrives on "fd" until "done" says it is
// whole, the server closes the connection, or "deadline" passes. True
// when "done" said so.
template <typename Done>
bool ReceiveUntil(int fd, std::string& received, Done done,
                  std::chrono::steady_clock::time_point deadline) {
  while (!done(received)) {
    // Recomputed on each pass against a fixed deadline, so a server that trickles bytes cannot
    // extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // 0 means the server closed and a negative value is an error; what arrived earlier stays in
    // "received".
    if (n <= 0) return false;
    received.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Whether "text" begins with one whole reply.
bool HoldsWholeReply(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::smatch length;
  std::string head = text.substr(0, end);
  static const std::regex kLength("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
  // For "HTTP/1.1 200 OK", "Content-Length: 5" and the body "hello", the blank line is found at
  // 34, so the reply is whole at 34 + 4 + 5 = 43 bytes. Without the header the body counts as 0
  // bytes. The leading line break in the pattern keeps it from matching inside a longer header
  // name.
  size_t body = std::regex_search(head, length, kLength) ? std::stoul(length[1]) : 0;
  return text.size() >= end + 4 + body;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // closed by the server
    sent += static_cast<size_t>(n);
  }
}

constexpr std::chrono::seconds kLongWait{60};

}  // namespace

// A reply cut short by a close or the deadline gives "", not the part received. Bytes that arrive
// together with the end of the reply are returned too, not kept for the next call.
std::string RawConnection::Request(const std::string& bytes) {
  SendAll(impl_->fd, bytes);
  std::string received;
  if (!ReceiveUntil(impl_->fd, received, HoldsWholeReply,
                    std::chrono::steady_clock::now() + kLongWait)) {
    return "";
  }
  return received;
}

std::string RawConnection::Exchange(const std::string& bytes, bool then_close_sending) {
  SendAll(impl_->fd, bytes);
  // Closes only the sending side: the server sees the end of the input and can still reply.
  if (then_close_sending) ::shutdown(impl_->fd, SHUT_WR);
  std::string received;
  ReceiveUntil(
      impl_->fd, received, [](const std::string&) { return false; },
      std::chrono::steady_clock::now() +
          (then_close_sending ? kLongWait : std::chrono::seconds(5)));
  return received;
}

bool RawConnection::ClosedByServerWithin(std::chrono::seconds limit) {
  pollfd readable{impl_->fd, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(limit.count() * 1000)) <= 0) return false;
  char byte;
  // A closed connection also polls as readable, and only recv() returning 0 tells it from data. A
  // waiting byte is consumed and gives false, as does a reset.
  return ::recv(impl_->fd, &byte, 1, 0) == 0;
}

std::string RawExchange(int port, const std::string& bytes) {
  // The temporary connection lasts until the exchange is over and is then closed.
  return RawConnection(port).Exchange(bytes);
}

}  // namespace mapkeeper::testing
