/*
 * Turns the configured upstream URL, a client's query and the Overpass API's answer into the
 * messages the gateway sends. UpstreamRequest joins the parts that ParseUpstreamUrl split with a
 * query, and ClientHead copies the answer's head for the client. Both copy header fields through
 * CopyEndToEnd, which asks IsHopByHop about each one. The functions share no state but the
 * constant field list.
 */
#include "gateway/forwarding.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/url.h"

namespace mapkeeper {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kHopByHop[] = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",    "Transfer-Encoding",  "Upgrade",
};

// "fields" without the hop-by-hop ones and those "drop" names.
template <typename Fields>
void CopyEndToEnd(const http::fields& from, Fields& to,
                  std::initializer_list<http::field> drop = {}) {
  for (const auto& field : from) {
    if (IsHopByHop(field.name_string(), from)) continue;
    if (std::find(drop.begin(), drop.end(), field.name()) != drop.end()) continue;
    // insert, unlike set, keeps a field that occurs several times, such as two Vary lines.
    to.insert(field.name_string(), field.value());
  }
}

}  // namespace

Result<UpstreamUrl> ParseUpstreamUrl(std::string_view text) {
  const Error invalid = Error::New(
      "Invalid OVERPASS_API_URL: the queries need an http URL with a host and an optional path");
  Result<Url> url = ParseUrl(text);
  if (!url.ok() || url->scheme != "http" || url->has_userinfo ||
      url->rest.find_first_of("?#") != std::string::npos) {
    return invalid;
  }
  std::string host = url->authority.host;
  // Taken before the brackets go: host "[::1]" with port "8080" gives host_header "[::1]:8080" but
  // host "::1", the form the resolver takes.
  std::string host_header = host;
  if (!url->authority.port.empty()) host_header += ":" + url->authority.port;
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  std::string base_path = url->rest;
  // UpstreamRequest adds "/api/" itself, so a kept "/" would be doubled; "/" alone becomes "".
  if (base_path.ends_with("/")) base_path.pop_back();
  return UpstreamUrl{host, url->authority.port.empty() ? "80" : url->authority.port, host_header,
                     base_path};
}

bool IsHopByHop(std::string_view name, const http::fields& message) {
  for (std::string_view hop : kHopByHop) {
    if (beast::iequals(name, hop)) return true;
  }
  // Connection may occur more than once and hold a list: "close, X-Trace" makes X-Trace hop-by-hop
  // for this message.
  auto [first, last] = message.equal_range(http::field::connection);
  for (auto connection = first; connection != last; ++connection) {
    for (std::string_view token : http::token_list(connection->value())) {
      if (beast::iequals(name, token)) return true;
    }
  }
  return false;
}

http::request<http::string_body> UpstreamRequest(const QueryRequest& query,
                                                 const UpstreamUrl& upstream) {
  std::string target = upstream.base_path + "/api/" + query.program;
  if (!query.raw_query.empty()) target += "?" + query.raw_query;
  http::request<http::string_body> request{query.method, target, 11};
  // The body is read whole before it is sent on: no go-ahead to wait for.
  CopyEndToEnd(query.fields, request,
               {http::field::host, http::field::authorization, http::field::content_length,
                http::field::expect});
  request.set(http::field::host, upstream.host_header);
  request.keep_alive(false);
  request.body() = query.body;
  // prepare_payload works out Content-Length from the body, so the body must be set first. An
  // empty POST gets "Content-Length: 0"; a GET without a body gets no length, the client's own
  // being dropped above.
  if (!query.body.empty() || query.method == http::verb::post) request.prepare_payload();
  return request;
}

http::response_header<> ClientHead(const http::response_header<>& upstream) {
  http::response_header<> head;
  // The number is copied, not the enum, so a status code Beast has no name for survives.
  head.result(upstream.result_int());
  head.reason(upstream.reason());
  CopyEndToEnd(upstream, head);
  return head;
}

http::response<http::string_body> GatewayReply(unsigned status, std::string_view text) {
  http::response<http::string_body> reply{static_cast<http::status>(status), 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set(http::field::access_control_allow_origin, "*");
  reply.body() = std::string(text) + "\n";
  return reply;
}

}  // namespace mapkeeper
