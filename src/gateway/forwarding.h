// What a query sends to the Overpass API and what of its answer reaches
// the client: the end-to-end header fields pass both ways unchanged (the
// CORS fields among them, so that a browser-based tool on another origin
// reads the answers as the Overpass API's web server serves them), the
// hop-by-hop ones do not. The framing of each side is its own: the body
// passes byte for byte, with the Content-Length the Overpass API gave, or
// chunked by the service's server when it gave none.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"

namespace mapkeeper {

namespace http = boost::beast::http;

// OVERPASS_API_URL as the queries reach it.
struct UpstreamUrl {
  std::string host;         // a name or an IP address (IPv6 without brackets)
  std::string port;         // "80" when the URL names none
  std::string host_header;  // the Host sent: the URL's authority as written
  std::string base_path;    // the URL's path without its last "/": "" or "/overpass"
};

// "text" as UpstreamUrl, or the error "Invalid OVERPASS_API_URL: the
// queries need an http URL with a host and an optional path" for anything
// but "http://host[:port][/path]" (no user, query or fragment).
Result<UpstreamUrl> ParseUpstreamUrl(std::string_view text);

// One query as the client sent it.
struct QueryRequest {
  std::string program;  // the NAME of "/api/NAME"
  http::verb method = http::verb::get;
  std::string raw_query;  // without the "?"; passed as received
  http::fields fields;    // the client's header fields
  std::string body;
  std::string client;    // the client's address, for the log
  std::string key_name;  // the name of the key it came under; "" for none
};

// Whether the field "name" is hop-by-hop in "message": Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, TE, Trailer,
// Transfer-Encoding, Upgrade, and any field that its Connection names.
bool IsHopByHop(std::string_view name, const http::fields& message);

// The request for "query" to "upstream": its method, the target
// "base_path/api/NAME" and the query as received, HTTP/1.1, the Host of
// "upstream", the client's end-to-end fields but Host, Authorization (the
// console's login is not the Overpass API's) and Expect (the body is
// already whole), and the body with its length (for POST, and for any
// other method that brought one). Asks for the connection to be closed
// after the answer.
http::request<http::string_body> UpstreamRequest(const QueryRequest& query,
                                                 const UpstreamUrl& upstream);

// The head of the answer for the client: the status, reason and
// end-to-end fields of "upstream"'s.
http::response_header<> ClientHead(const http::response_header<>& upstream);

// An answer of the gateway's own: "text" and a line feed as plain text,
// with "X-Content-Type-Options: nosniff" and, like the Overpass API's
// answers, "Access-Control-Allow-Origin: *", so a browser-based tool can
// show it.
http::response<http::string_body> GatewayReply(unsigned status, std::string_view text);

}  // namespace mapkeeper
