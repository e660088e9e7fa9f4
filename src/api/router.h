// Routing of requests to operations by path, and the request and reply
// types the operations see.
//
// Guards, when there are any, see every request first and may refuse it;
// a refused request reaches no operation and gets no redirect.
//
// A pattern that does not end in "/" matches exactly that path; one that
// ends in "/" matches every path that begins with it; the longest matching
// pattern wins. Patterns name no method: each operation checks the method
// itself. A path that is not in clean form ("." or ".." segments, repeated
// slashes) is answered with a permanent redirect to its clean form, query
// kept, and reaches no operation; one that falls, as sent or cleaned, under
// a streamed pattern is answered with the 404 instead, since such paths may
// carry a secret (a key) that a redirect would echo.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The message types only: the parser, serializer and stream operations (and
// with them all of Asio) stay in http_server.cpp, the one file that needs
// them.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/response_stream.h"

namespace mapkeeper {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// One request as the operations see it.
struct Request {
  http::request<http::string_body> message;
  std::string path;       // the request path, percent escapes decoded
  std::string raw_query;  // the query as received, without the "?"
  // The client's IP address ("203.0.113.7", "2001:db8::1"; an IPv4 client
  // of an IPv6 socket in IPv4 form), or "" when it is not known.
  std::string remote_address;

  std::string_view method() const { return message.method_string(); }
};

// Splits a request target into its decoded path and raw query (without the
// "?"). Accepts the origin form ("/a%20b?q") and the absolute form
// ("http://host/a?q"); fails on any other form or a malformed percent
// escape.
bool ParseTarget(std::string_view target, std::string* path, std::string* query);

// The clean form of a request path: rooted, "." and ".." segments resolved,
// repeated slashes folded; a trailing slash is kept.
std::string CleanPath(std::string_view path);

class Router {
 public:
  using Handler = std::function<Response(const Request&)>;
  // Takes a request's response; called exactly once, from any thread.
  using Reply = std::function<void(Response)>;
  // An operation that answers through "reply" once a peer has answered it,
  // holding no thread while it waits. "request" lives only until the
  // handler returns.
  using LaterHandler = std::function<void(const Request& request, Reply reply)>;
  // An operation that writes its answer to "stream" piece by piece, on the
  // stream's thread, holding no thread while it waits. "request" lives only
  // until the handler returns.
  using StreamedHandler =
      std::function<void(const Request& request, std::shared_ptr<ResponseStream> stream)>;
  // How a guard refuses a request: with a reply at once, or through an
  // operation that answers later (one that holds its reply back).
  using Refusal = std::variant<Response, LaterHandler>;
  // The refusal of a request, or std::nullopt to let it through. Must be
  // quick, thread-safe and change nothing; the LaterHandler of a refusal
  // runs once, when the request is served.
  using Guard = std::function<std::optional<Refusal>(const Request&)>;

  // How an operation answers, so the server knows where to run it.
  enum class Cost {
    kMayBlock,  // may block its thread (a call to a peer, a large file)
    kQuick,     // at once, from what is in memory
    kLater,     // through a LaterHandler
    kStreamed,  // through a StreamedHandler
  };

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers "handler" for "pattern". REQUIRES: called before serving
  // starts, "pattern" begins with "/" and is not registered yet, and "cost"
  // is not kLater.
  void Handle(std::string pattern, Handler handler, Cost cost = Cost::kMayBlock);
  // Has "handler" answer the requests for "pattern" whose method is
  // exactly "method"; other methods still go to the pattern's handler.
  // REQUIRES: called before serving starts, "pattern" is registered.
  void HandleLater(const std::string& pattern, std::string method, LaterHandler handler);
  // Registers "handler" for every request for "pattern", of any method.
  // REQUIRES: called before serving starts, "pattern" begins with "/" and
  // is not registered yet.
  void HandleStreamed(std::string pattern, StreamedHandler handler);
  // Has "guard" check every request before it is routed, after the guards
  // added before it; the first refusal answers. REQUIRES: called before
  // serving starts.
  void AddGuard(Guard guard);

  // How a request is to be answered, decided once: the guards are asked
  // when it is made, so that their answer cannot change between choosing
  // where to serve the request and serving it.
  struct Plan {
    Cost cost = Cost::kQuick;
    std::optional<Refusal> refusal;
  };

  // The plan for "request". Its cost: kLater when a LaterHandler answers;
  // kStreamed when a StreamedHandler does; kQuick when the path's handler was registered kQuick or
  // no handler runs (a refusal at once, a redirect, the 404). Thread-safe once registration is
  // over.
  Plan PlanFor(const Request& request) const;
  // PlanFor(request).cost.
  Cost CostOf(const Request& request) const;

  // Answers "request" as "plan" (made for it by PlanFor) says: a refusal,
  // or the handler of the longest matching pattern, passing the response
  // to "reply": before returning, unless the plan's cost is kLater. Paths
  // that match no pattern get the plain-text 404. Thread-safe once
  // registration is over. REQUIRES: the plan's cost is not kStreamed.
  void Serve(const Request& request, Plan plan, Reply reply) const;
  // Serve(request, PlanFor(request), reply).
  void Serve(const Request& request, Reply reply) const;
  // Hands "request" and "stream" to the StreamedHandler of its path.
  // REQUIRES: the plan PlanFor made for it has the cost kStreamed.
  void ServeStreamed(const Request& request, std::shared_ptr<ResponseStream> stream) const;

  // Whether the clean "path" is answered by a StreamedHandler, for a
  // server that must know before reading the request's body. Thread-safe
  // once registration is over.
  bool Streams(const std::string& path) const;

 private:
  struct Route {
    Handler handler;
    Cost cost;
    std::string later_method;  // empty when no LaterHandler is registered
    LaterHandler later;
    StreamedHandler streamed;  // set instead of "handler" for a streamed pattern

    bool AnswersLater(const Request& request) const;
  };
  // The first guard's refusal of "request", or std::nullopt.
  std::optional<Refusal> Refuse(const Request& request) const;
  // The route registered for exactly "pattern", or null.
  Route* Registered(const std::string& pattern);
  void Add(std::string pattern, Route route);
  // The route of the longest pattern matching the clean "path", or null.
  const Route* Match(const std::string& path) const;
  // Whether "path", not in clean form, falls under a streamed pattern as
  // sent or once cleaned.
  bool UncleanUnderStream(const std::string& path) const;

  std::vector<Guard> guards_;  // in the order they check
  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::pair<std::string, Route>> prefixes_;  // longest first
};

}  // namespace mapkeeper
