// The HTTP/1.1 server. Connections are read and written on "io_threads" I/O
// threads (one per core by default), dealt to them in turn: a connection
// stays on its thread for life, so no hand-off between threads costs a
// wake-up while it is served. A request the Router calls quick (a fixed
// reply, the page, a redirect, the 404) is answered on the I/O thread at
// once; one it answers later is started there and its response written
// when it comes; one it streams is handed the connection's ResponseStream
// there and writes its answer piece by piece, each taken by the client
// before the next; every other one runs on a worker thread, so an operation
// that blocks (a call to aria2, supervisord, a large MD5) never stalls
// other connections.
//
// Limits: a connection waiting for a request's first byte is closed after
// "idle_timeout" once one of its requests carried the right login, after
// "unauthenticated_idle_timeout" until then (always, without a login), so
// that a client without the password cannot keep connections open for
// long; a client must send a request's headers within "header_timeout" of
// their first byte; a body must arrive within "body_timeout"; a reply (a
// streamed answer's head or piece) must be taken within "write_timeout".
// No limit runs while an operation prepares its answer: a streamed one
// bounds its own time. A body larger than "body_limit"
// ("streamed_body_limit" for a streamed route) is answered 413 without
// being read, headers larger than
// "header_limit" 431, a Transfer-Encoding that does not end in "chunked"
// 400 "400 Bad Request: unsupported Transfer-Encoding" (its body would be
// read as the next request), and anything that is not HTTP/1.x 400 (or 505
// for another version); each of these closes the connection.
//
// At most "max_connections" connections are open at once, and at most
// "max_connections_per_client" from one client address (IPv6 addresses by
// their /64 network), so that one client cannot hold them all: one more is
// closed as soon as it is accepted. The first refusal of each kind is
// logged at once, later ones at most every 10 s, counting those since the
// line before ("Connection limit of 512 reached: refused 3", "Connection
// limit of 64 per client reached: refused 3, the last from 203.0.113.7").
// While a request waits for an answer that comes later (a failed login's
// answer held back, a streamed answer's head), the connection is watched:
// when its client closes it, it is closed at once and its place freed, and
// the answer is dropped (a streamed one is told through OnClientGone).
// When the last connection of a burst closes, the memory the burst freed
// is given back to the system.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/router.h"
#include "common/error.h"

namespace mapkeeper {

struct ServerLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds unauthenticated_idle_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  size_t body_limit = 64 << 10;  // the API's bodies are a few hundred bytes
  // A streamed route's (a query's): the Overpass container's web server
  // takes up to 1 MiB.
  size_t streamed_body_limit = 1 << 20;
  size_t header_limit = 64 << 10;
  size_t max_workers = 256;      // requests answered at once; more wait their turn
  size_t max_connections = 512;  // open at once; more are closed when accepted
  size_t max_connections_per_client = 64;
  size_t io_threads = std::max(1u, std::thread::hardware_concurrency());
};

// Whether one more connection is served, as the limits decide from the
// connections open now: of all clients, and of the connecting one.
enum class Admission { kAdmit, kServerFull, kClientFull };
Admission Admit(size_t open, size_t open_from_client, const ServerLimits& limits);

class HttpServer {
 public:
  // Whether a request carries the right login; its connection is then kept
  // open while idle for the longer time-out. Thread-safe.
  using Authenticates = std::function<bool(const Request&)>;

  // "router" must outlive the server. Without "authenticates", no
  // connection counts as logged in.
  explicit HttpServer(const Router& router, ServerLimits limits = {},
                      Authenticates authenticates = nullptr);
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
