/*
 * Chooses what answers a request. Guards run first and may refuse it; then an unclean path is
 * redirected or rejected, and a clean one goes to the exact route or the longest matching prefix.
 * PlanFor makes the cost decision and keeps any refusal in the Plan, so that Serve can use it
 * without running the guards again. Streamed routes take a separate way through ServeStreamed.
 * Routes and guards are stored without locking, so registration has to be finished before requests
 * are served.
 */
#include "api/router.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "api/reply.h"
#include "common/percent_encoding.h"

namespace mapkeeper {
namespace {

// Lexical clean-up of a rooted path: folds repeated slashes and resolves
// "." and ".." (".." at the root stays at the root). No trailing slash.
std::string ResolveSegments(std::string_view path) {
  // The views point into path, which must stay alive until clean has been built. "/a//b/../c"
  // keeps "a", drops the empty segment, pushes and pops "b", then adds "c", giving "/a/c".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string clean;
  for (std::string_view seg : out) {
    clean += '/';
    clean += seg;
  }
  return clean.empty() ? "/" : clean;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 301 to "location". GET and HEAD get an HTML content type, GET a short
// body with a link, as browsers expect.
Response Redirect(const Request& request, const std::string& location) {
  Response w;
  w.result(http::status::moved_permanently);
  w.set(http::field::location, location);
  if (request.method() == "GET" || request.method() == "HEAD") {
    w.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (request.method() == "GET") {
    // The location can contain the client's query string unchanged, so it is escaped before it
    // goes into the quoted attribute.
    w.body() = "<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  return w;
}

}  // namespace

bool ParseTarget(std::string_view target, std::string* path, std::string* query) {
  if (!target.starts_with("/")) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    target.remove_prefix(scheme_end + 3);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  query->clear();
  // The query is split off before decoding, so an encoded "%3F" stays part of the path. The query
  // itself is stored undecoded.
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    *query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  std::optional<std::string> decoded = DecodePercent(target);
  // On this failure *query has already been overwritten while *path has not; callers should use
  // neither.
  if (!decoded) return false;
  *path = std::move(*decoded);
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') rooted += '/';
  rooted += path;
  std::string clean = ResolveSegments(rooted);
  // ResolveSegments drops the trailing slash, which matters for matching prefixes, so it is put
  // back: "/a/./" gives "/a/", but "/a/b/.." gives "/a".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::Handle(std::string pattern, Handler handler, Cost cost) {
  Add(std::move(pattern), Route{std::move(handler), cost, {}, {}, {}});
}

void Router::HandleStreamed(std::string pattern, StreamedHandler handler) {
  Add(std::move(pattern), Route{{}, Cost::kStreamed, {}, {}, std::move(handler)});
}

void Router::Add(std::string pattern, Route route) {
  // The last character decides the kind of route, so a pattern must not be empty. A duplicate
  // exact pattern leaves the first registration in place.
  if (pattern.back() != '/') {
    exact_.emplace(std::move(pattern), std::move(route));
    return;
  }
  prefixes_.emplace_back(std::move(pattern), std::move(route));
  // Longest first lets Match stop at its first hit: "/api/x/" is tried before "/api/". Being
  // stable, the sort keeps equal patterns in registration order, so the first one wins here too.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::HandleLater(const std::string& pattern, std::string method, LaterHandler handler) {
  // The pattern must already be registered, since this only adds a second handler to its route.
  // The pointer is used at once because a later Add may move the prefix routes.
  Route* route = Registered(pattern);
  assert(route != nullptr);
  route->later_method = std::move(method);
  route->later = std::move(handler);
}

void Router::AddGuard(Guard guard) { guards_.push_back(std::move(guard)); }

// Guards are asked in the order they were added and the first refusal ends the search, so later
// guards never see that request.
std::optional<Router::Refusal> Router::Refuse(const Request& request) const {
  for (const Guard& guard : guards_) {
    if (std::optional<Refusal> refusal = guard(request)) return refusal;
  }
  return std::nullopt;
}

Router::Route* Router::Registered(const std::string& pattern) {
  if (auto it = exact_.find(pattern); it != exact_.end()) return &it->second;
  for (auto& [prefix, route] : prefixes_) {
    if (prefix == pattern) return &route;
  }
  return nullptr;
}

const Router::Route* Router::Match(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, route] : prefixes_) {
    if (path.starts_with(prefix)) return &route;
  }
  return nullptr;
}

bool Router::Route::AnswersLater(const Request& request) const {
  // A route without a later handler fails the first test; on one that has it, requests with other
  // methods still go to the ordinary handler.
  return later && request.method() == later_method;
}

bool Router::Streams(const std::string& path) const {
  const Route* route = Match(path);
  return route != nullptr && route->streamed;
}

bool Router::UncleanUnderStream(const std::string& path) const {
  // Both forms count: "/api/../x" lies under a streamed prefix only as sent, "/x/../api/y" only
  // once cleaned.
  return Streams(path) || Streams(CleanPath(path));
}

Router::Plan Router::PlanFor(const Request& request) const {
  if (std::optional<Refusal> refusal = Refuse(request)) {
    // A ready Response costs little to send, while the other kind of refusal answers through a
    // callback and is planned as kLater.
    Cost cost = std::holds_alternative<Response>(*refusal) ? Cost::kQuick : Cost::kLater;
    return Plan{cost, std::move(refusal)};
  }
  // This must precede the route lookup, because Serve answers an unclean path itself and no
  // handler's cost applies.
  if (CleanPath(request.path) != request.path) return Plan{Cost::kQuick, std::nullopt};
  if (Streams(request.path)) return Plan{Cost::kStreamed, std::nullopt};
  const Route* route = Match(request.path);
  if (route == nullptr) return Plan{Cost::kQuick, std::nullopt};
  return Plan{route->AnswersLater(request) ? Cost::kLater : route->cost, std::nullopt};
}

Router::Cost Router::CostOf(const Request& request) const { return PlanFor(request).cost; }

void Router::Serve(const Request& request, Reply reply) const {
  Serve(request, PlanFor(request), std::move(reply));
}

void Router::Serve(const Request& request, Plan plan, Reply reply) const {
  if (plan.refusal) {
    // The plan was passed by value, so the stored response can be moved out.
    if (Response* now = std::get_if<Response>(&*plan.refusal)) return reply(std::move(*now));
    return std::get<LaterHandler>(*plan.refusal)(request, std::move(reply));
  }
  std::string clean = CleanPath(request.path);
  // An unclean path never reaches a handler. Near a streamed route it is refused here; elsewhere
  // the client is redirected and its next request passes the guards again under the clean path.
  if (clean != request.path && UncleanUnderStream(request.path)) {
    return reply(PlainErrorReply(404, "404 page not found"));
  }
  if (clean != request.path) {
    // The clean path is in decoded form and has to be encoded again for the header; the raw query
    // was never decoded and is appended as it came.
    std::string location = EncodePercent(clean, "$&+,/:;=@");
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    return reply(Redirect(request, location));
  }
  const Route* route = Match(request.path);
  if (route == nullptr) return reply(PlainErrorReply(404, "404 page not found"));
  if (route->AnswersLater(request)) return route->later(request, std::move(reply));
  // Runs the handler to completion before replying. A purely streamed route has no such handler,
  // so a request planned as kStreamed must go to ServeStreamed instead.
  reply(route->handler(request));
}

void Router::ServeStreamed(const Request& request, std::shared_ptr<ResponseStream> stream) const {
  // Call this only for a request whose plan is kStreamed: the match is used without a null check,
  // and neither guards nor path clean-up run here.
  Match(request.path)->streamed(request, std::move(stream));
}

}  // namespace mapkeeper
