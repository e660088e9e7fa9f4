// The download list through the service against the same calls sent
// straight to aria2, round by round:
//
//   rpc_rounds <service-port> <path> <aria2-port> <secret> <rounds>
//
// One side's round is GET <path> from the service at 127.0.0.1, the whole
// answer read; the other's is aria2.tellActive, aria2.tellWaiting [0,100]
// and aria2.tellStopped [0,100], one after the other, over one WebSocket to
// aria2 at 127.0.0.1:<aria2-port>/jsonrpc: what a minimal client of aria2
// does to list the downloads. Each keeps one connection for all its rounds.
// The two take turns (the service first in every other pair), so that both
// see the machine and aria2 at the same pace; prints the median
// milliseconds of a service round, of a straight round, and the median of
// each pair's ratio.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimedMs(const std::function<void()>& round) {
  auto start = std::chrono::steady_clock::now();
  round();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// GET <path> over one kept-alive connection.
class HttpSide {
 public:
  HttpSide(asio::io_context& io, const std::string& port, std::string path)
      : stream_(io), request_{http::verb::get, path, 11} {
    stream_.connect(tcp::resolver(io).resolve("127.0.0.1", port));
    request_.set(http::field::host, "127.0.0.1:" + port);
    // Room for a whole answer of the size measured here, so that it is read
    // as it arrives, as the WebSocket side reads each reply: Beast's HTTP
    // reader otherwise reads 512 bytes at a time (a body leaves the buffer
    // as it is parsed, so the buffer never grows), and a hundred system
    // calls per answer would time this tool, not the service.
    buffer_.reserve(64 << 10);
  }

  void Round() {
    http::write(stream_, request_);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    if (res.result() != http::status::ok) {
      throw std::runtime_error("HTTP " + std::to_string(res.result_int()));
    }
  }

 private:
  beast::tcp_stream stream_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
};

// The three list calls straight to aria2 over one WebSocket.
class WsSide {
 public:
  WsSide(asio::io_context& io, const std::string& port, const std::string& secret) : ws_(io) {
    asio::connect(ws_.next_layer(), tcp::resolver(io).resolve("127.0.0.1", port));
    ws_.handshake("127.0.0.1:" + port, "/jsonrpc");
    ws_.text(true);
    const std::string token = "\"token:" + secret + "\"";
    calls_ = {
        R"({"jsonrpc":"2.0","id":1,"method":"aria2.tellActive","params":[)" + token + "]}",
        R"({"jsonrpc":"2.0","id":2,"method":"aria2.tellWaiting","params":[)" + token + ",0,100]}",
        R"({"jsonrpc":"2.0","id":3,"method":"aria2.tellStopped","params":[)" + token + ",0,100]}",
    };
  }

  void Round() {
    for (const std::string& call : calls_) {
      ws_.write(asio::buffer(call));
      // Skip notifications (no "id") until the reply comes.
      for (;;) {
        buffer_.clear();
        ws_.read(buffer_);
        std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (text.find("\"error\":{") != std::string_view::npos) {
          throw std::runtime_error(std::string(text.substr(0, 200)));
        }
        if (text.find("\"id\"") != std::string_view::npos) break;
      }
    }
  }

 private:
  websocket::stream<tcp::socket> ws_;
  std::vector<std::string> calls_;
  beast::flat_buffer buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <service-port> <path> <aria2-port> <secret> <rounds>\n",
                 argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[5]);
  if (rounds < 1) {
    std::fprintf(stderr, "rounds must be at least 1\n");
    return 2;
  }
  try {
    asio::io_context io;
    HttpSide service(io, argv[1], argv[2]);
    WsSide straight(io, argv[3], argv[4]);
    std::vector<double> service_ms, straight_ms, ratios;
    for (int i = 0; i < rounds; ++i) {
      double a, b;
      if (i % 2 == 0) {
        a = TimedMs([&] { service.Round(); });
        b = TimedMs([&] { straight.Round(); });
      } else {
        b = TimedMs([&] { straight.Round(); });
        a = TimedMs([&] { service.Round(); });
      }
      service_ms.push_back(a);
      straight_ms.push_back(b);
      ratios.push_back(a / b);
    }
    std::printf("%.3f %.3f %.2f\n", Median(service_ms), Median(straight_ms), Median(ratios));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
