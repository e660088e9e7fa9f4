// The HTTP/1.1 server. Connections are read and written on "io_threads" I/O
// threads (one per core by default), dealt to them in turn: a connection
// stays on its thread for life, so no hand-off between threads costs a
// wake-up while it is served. A request the Router calls quick (a fixed
// reply, the page, a redirect, the 404) is answered on the I/O thread at
// once; one it answers later is started there and its response written
// when it comes; every other one runs on a worker thread, so an operation
// that blocks (a call to aria2, supervisord, a large MD5) never stalls
// other connections.
//
// Limits: a client must send a request's headers within "header_timeout"
// of connecting or of its first byte; an idle kept-alive connection is
// closed after "idle_timeout"; a body must arrive within "body_timeout"; a
// reply must be taken within "write_timeout". A body larger than
// "body_limit" is answered 413 without being read, headers larger than
// "header_limit" 431, a Transfer-Encoding that does not end in "chunked"
// 400 "400 Bad Request: unsupported Transfer-Encoding" (its body would be
// read as the next request), and anything that is not HTTP/1.x 400 (or 505
// for another version); each of these closes the connection.
//
// At most "max_connections" connections are open at once: one more is
// closed as soon as it is accepted. The first refusal is logged at once,
// later ones at most every 10 s, counting those since the line before
// ("Connection limit of 512 reached: refused 3"). When the last connection
// of a burst closes, the memory the burst freed is given back to the system.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "api/router.h"
#include "common/error.h"

namespace mapkeeper {

struct ServerLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  size_t body_limit = 64 << 10;  // the API's bodies are a few hundred bytes
  size_t header_limit = 64 << 10;
  size_t max_workers = 256;      // requests answered at once; more wait their turn
  size_t max_connections = 512;  // open at once; more are closed when accepted
  size_t io_threads = std::max(1u, std::thread::hardware_concurrency());
};

class HttpServer {
 public:
  // "router" must outlive the server.
  explicit HttpServer(const Router& router, ServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds "address" ("host:port"; an empty host means every interface) and
  // starts listening. The error reads like "listen tcp :8080: bind: Address
  // already in use".
  Status Listen(const std::string& address);

  // Accepts and serves connections until the process ends, on the calling
  // thread and io_threads - 1 more.
  // REQUIRES: Listen() succeeded.
  void Serve();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mapkeeper
