// Round trips over one kept-alive connection, timed; prints the median
// milliseconds of one round.
//
//   rpc_rounds http <port> <path> <rounds>
//     one round: GET <path>, the whole answer read.
//   rpc_rounds ws <port> <secret> <rounds>
//     one round: aria2.tellActive, aria2.tellWaiting [0,100] and
//     aria2.tellStopped [0,100], one after the other, over one WebSocket to
//     aria2 at 127.0.0.1:<port>/jsonrpc: what a minimal client of aria2
//     does to list the downloads.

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
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

double MedianMs(int rounds, const std::function<void()>& round) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    round();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s http <port> <path> <rounds> | ws <port> <secret> <rounds>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1], port = argv[2], arg = argv[3];
  const int rounds = std::atoi(argv[4]);
  asio::io_context io;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve("127.0.0.1", port);
  try {
    if (mode == "http") {
      beast::tcp_stream stream(io);
      stream.connect(endpoints);
      http::request<http::empty_body> req{http::verb::get, arg, 11};
      req.set(http::field::host, "127.0.0.1:" + port);
      beast::flat_buffer buffer;
      double ms = MedianMs(rounds, [&] {
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        if (res.result() != http::status::ok)
          throw std::runtime_error("HTTP " + std::to_string(res.result_int()));
      });
      std::printf("%.3f\n", ms);
    } else if (mode == "ws") {
      websocket::stream<tcp::socket> ws(io);
      asio::connect(ws.next_layer(), endpoints);
      ws.handshake("127.0.0.1:" + port, "/jsonrpc");
      ws.text(true);
      const std::string token = "\"token:" + arg + "\"";
      const std::string calls[] = {
          R"({"jsonrpc":"2.0","id":1,"method":"aria2.tellActive","params":[)" + token + "]}",
          R"({"jsonrpc":"2.0","id":2,"method":"aria2.tellWaiting","params":[)" + token + ",0,100]}",
          R"({"jsonrpc":"2.0","id":3,"method":"aria2.tellStopped","params":[)" + token + ",0,100]}",
      };
      beast::flat_buffer buffer;
      double ms = MedianMs(rounds, [&] {
        for (const std::string& call : calls) {
          ws.write(asio::buffer(call));
          // Skip notifications (no "id") until the reply comes.
          for (;;) {
            buffer.clear();
            ws.read(buffer);
            std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (text.find("\"error\":{") != std::string_view::npos) {
              throw std::runtime_error(std::string(text.substr(0, 200)));
            }
            if (text.find("\"id\"") != std::string_view::npos) break;
          }
        }
      });
      std::printf("%.3f\n", ms);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
