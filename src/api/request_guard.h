// The requests a browser may send to the service on another web site's
// behalf, and their refusal. Any page a user visits can have the browser
// send requests here, and a page whose DNS name is re-pointed at this
// machine (DNS rebinding) even reads the replies as its own. Two rules,
// checked in this order before a request is routed:
//
//  - The Host rule (switchable): a Host header naming a DNS name other than
//    "localhost" and the names allowed at construction is refused with 403
//    "Host not allowed: add it to ALLOWED_HOSTS". IP addresses (IPv4,
//    bracketed IPv6) always pass, and so does a request without Host
//    (HTTP/1.0). A Host that does not parse, or more than one, is 400
//    "Invalid Host header". Names compare whole and ignoring case.
//  - The Origin rule: a request of any method but GET and HEAD whose
//    Origin header names another origin than its Host is refused with 403
//    "Cross-origin request refused". Hosts compare ignoring case; a side
//    without a port takes the default of the Origin's scheme (80 for http,
//    443 for https). "null", an Origin that is not "http(s)://host[:port]",
//    more than one Origin, or an Origin without a Host is another origin. A
//    request without Origin passes.
//    With a public URL set (PUBLIC_URL, the address users type), the rule
//    is stricter: such a request passes only with one Origin that is that
//    URL's origin (scheme, host and port, a missing port the scheme's
//    default), whatever its Host; without Origin it is refused too. The
//    public URL's host is then allowed by the Host rule.
//    Paths under the prefixes given as open to other origins (the Overpass
//    API's queries) are not under the Origin rule: a query is a read
//    whatever its method (tools POST their queries from their own
//    origins), and its answers carry the Overpass API's own CORS fields.
//    The Host rule still holds for them.
//
// A refusal under "/v1/api/" is a JSON error ({"error": text}), elsewhere
// plain text; it never quotes the Host or Origin sent. Thread-safe: constant
// after construction.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "common/error.h"

namespace mapkeeper {

// The names of an ALLOWED_HOSTS setting: comma-separated, blanks around an
// entry ignored, empty entries skipped; in lower case. Fails on an entry
// that is not a host name alone, which no Host would ever match:
// 'ALLOWED_HOSTS: "example.com:8080" is not a host name'.
Result<std::vector<std::string>> ParseAllowedHosts(std::string_view setting);

// An origin as a browser names it: scheme, host (lower case, an IPv6
// address in brackets) and port (the scheme's default when left out).
struct WebOrigin {
  std::string scheme;
  std::string host;
  int port = 0;

  bool operator==(const WebOrigin&) const = default;
};

// The origin of a PUBLIC_URL setting ("https://maps.example.org"), or
// std::nullopt when it is empty. Fails, quoting nothing of it, on anything
// but an http or https URL with a host and without a user, query or
// fragment: "Invalid PUBLIC_URL: not an http or https URL with a host
// alone". A path is allowed and plays no part.
Result<std::optional<WebOrigin>> ParsePublicUrl(std::string_view setting);

class RequestGuard {
 public:
  // "allowed_hosts" are DNS names besides "localhost" that may be a
  // request's Host. With "check_host" false the Host rule is off (for when
  // the service asks who its users are) and "allowed_hosts" unused.
  // "public_origin" is the PUBLIC_URL's origin, if one is set. Paths that
  // begin with one of "open_to_origins" pass the Origin rule.
  explicit RequestGuard(const std::vector<std::string>& allowed_hosts, bool check_host = true,
                        std::optional<WebOrigin> public_origin = std::nullopt,
                        std::vector<std::string> open_to_origins = {});
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // The reply refusing "request", or std::nullopt when it may be served.
  std::optional<Response> Check(const Request& request) const;

 private:
  const bool check_host_;
  const std::set<std::string, std::less<>> allowed_hosts_;  // lower case
  const std::optional<WebOrigin> public_origin_;
  const std::vector<std::string> open_to_origins_;  // path prefixes
};

}  // namespace mapkeeper
