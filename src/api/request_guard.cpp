/*
 * Decides whether a request may be served by looking at its Host and Origin headers. The settings
 * are parsed once into host names and an optional public origin, which the guard keeps unchanged;
 * each check then runs the Host rule and, if that passes, the Origin rule. The rules return a
 * pointer to a constant refusal, or null to let the request pass, and only the final step turns a
 * refusal into a reply.
 */
#include "api/request_guard.h"

#include <algorithm>

#include "api/reply.h"
#include "common/url.h"

namespace mapkeeper {
namespace {

struct Refusal {
  int status;
  std::string_view text;
};

// These have static storage, so the rule functions can return their addresses and compare against
// null without copying.
constexpr Refusal kInvalidHost{400, "Invalid Host header"};
constexpr Refusal kHostNotAllowed{403, "Host not allowed: add it to ALLOWED_HOSTS"};
constexpr Refusal kCrossOrigin{403, "Cross-origin request refused"};

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const Refusal* HostRefusal(const http::fields& headers,
                           const std::set<std::string, std::less<>>& allowed) {
  size_t hosts = headers.count(http::field::host);
  if (hosts == 0) return nullptr;  // HTTP/1.0: no name to rebind
  if (hosts > 1) return &kInvalidHost;
  std::optional<HostPort> host = ParseHostPort(headers[http::field::host]);
  if (!host) return &kInvalidHost;
  // IP literals and "localhost" pass before the configured names are consulted, so an empty list
  // still leaves both usable. The port plays no part: "localhost:8080" is judged as "localhost".
  if (IsIpLiteral(host->host) || host->host == "localhost" || allowed.contains(host->host)) {
    return nullptr;
  }
  return &kHostNotAllowed;
}

int PortOr(const HostPort& hp, int fallback) {
  // An empty port must be caught first, since std::stoi throws on an empty string.
  return hp.port.empty() ? fallback : std::stoi(hp.port);  // 1 to 65535, checked by the parser
}

// The 0 for any other scheme doubles as the test for "neither http nor https" in OriginOfUrl; it
// is not a usable port.
int DefaultPort(std::string_view scheme) {
  return scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
}

// The origin of an http or https "url" that carries no user; std::nullopt
// for any other.
std::optional<WebOrigin> OriginOfUrl(const Result<Url>& url) {
  // The ok() test must come first, because the other two read the parsed URL.
  if (!url.ok() || url->has_userinfo || DefaultPort(url->scheme) == 0) return std::nullopt;
  return WebOrigin{url->scheme, url->authority.host,
                   PortOr(url->authority, DefaultPort(url->scheme))};
}

// The origin an Origin header's value names; a browser sends the origin
// alone: no user, no path.
std::optional<WebOrigin> OriginOfHeader(std::string_view value) {
  Result<Url> url = ParseUrl(value);
  if (url.ok() && !url->rest.empty()) return std::nullopt;
  return OriginOfUrl(url);
}

// Whether "origin" is the origin that "host", a Host header's value, names
// for a page of the origin's scheme.
bool NamesOrigin(std::string_view host, const WebOrigin& origin) {
  std::optional<HostPort> ours = ParseHostPort(host);
  return ours && ours->host == origin.host &&
         PortOr(*ours, DefaultPort(origin.scheme)) == origin.port;
}

const Refusal* OriginRefusal(const Request& request,
                             const std::optional<WebOrigin>& public_origin) {
  // Reads change nothing, and a page cannot read another origin's replies.
  if (request.method() == "GET" || request.method() == "HEAD") return nullptr;
  const http::fields& headers = request.message;
  // Counting comes before reading, because looking a field up by name yields just one value and
  // would hide a second one.
  size_t origins = headers.count(http::field::origin);
  // Not sent by a browser on a page's behalf; with a public URL set, only
  // what comes from its pages passes.
  if (origins == 0) return public_origin ? &kCrossOrigin : nullptr;
  if (origins != 1) return &kCrossOrigin;
  std::optional<WebOrigin> origin = OriginOfHeader(headers[http::field::origin]);
  if (!origin) return &kCrossOrigin;
  // With a public origin this comparison is final either way; the Host comparison below is reached
  // only without one.
  if (public_origin) return *origin == *public_origin ? nullptr : &kCrossOrigin;
  if (headers.count(http::field::host) == 1 && NamesOrigin(headers[http::field::host], *origin)) {
    return nullptr;
  }
  return &kCrossOrigin;
}

std::set<std::string, std::less<>> AllowedHosts(const std::vector<std::string>& names,
                                                const std::optional<WebOrigin>& public_origin) {
  std::set<std::string, std::less<>> allowed(names.begin(), names.end());
  // Requests arriving under the public URL carry its host, which would otherwise have to be listed
  // in the setting a second time.
  if (public_origin) allowed.insert(public_origin->host);
  return allowed;
}

}  // namespace

Result<std::vector<std::string>> ParseAllowedHosts(std::string_view setting) {
  std::vector<std::string> hosts;
  while (!setting.empty()) {
    size_t comma = setting.find(',');
    std::string_view entry = TrimBlanks(setting.substr(0, comma));
    // entry is a view of the underlying text, so moving setting forward leaves it intact. Without
    // a comma everything is consumed, which ends the loop: "a, b,,c" gives "a", "b" and "c".
    setting.remove_prefix(comma == std::string_view::npos ? setting.size() : comma + 1);
    if (entry.empty()) continue;
    std::optional<HostPort> name = ParseHostPort(entry);
    // A port is refused because HostRefusal compares names without their port.
    if (!name || !name->port.empty()) {
      return Error::New("ALLOWED_HOSTS: \"" + std::string(entry) + "\" is not a host name");
    }
    hosts.push_back(std::move(name->host));
  }
  return hosts;
}

Result<std::optional<WebOrigin>> ParsePublicUrl(std::string_view setting) {
  // An empty setting is a success holding no origin, which callers must tell apart from the error
  // below.
  if (setting.empty()) return std::optional<WebOrigin>();
  Result<Url> url = ParseUrl(setting);
  std::optional<WebOrigin> origin = OriginOfUrl(url);
  // An origin exists only if the URL parsed, so url->rest is not read after a failed parse.
  if (!origin || url->rest.find_first_of("?#") != std::string::npos) {
    return Error::New("Invalid PUBLIC_URL: not an http or https URL with a host alone");
  }
  return origin;
}

RequestGuard::RequestGuard(const std::vector<std::string>& allowed_hosts, bool check_host,
                           std::optional<WebOrigin> public_origin,
                           std::vector<std::string> open_to_origins)
    : check_host_(check_host),
      allowed_hosts_(AllowedHosts(allowed_hosts, public_origin)),
      public_origin_(std::move(public_origin)),
      open_to_origins_(std::move(open_to_origins)) {}

std::optional<Response> RequestGuard::Check(const Request& request) const {
  // Turning off the Host rule leaves the Origin rule in force, including its own comparison with
  // the Host header.
  const Refusal* refusal = check_host_ ? HostRefusal(request.message, allowed_hosts_) : nullptr;
  bool open_to_origins =
      std::any_of(open_to_origins_.begin(), open_to_origins_.end(),
                  [&](const std::string& prefix) { return request.path.starts_with(prefix); });
  // The Origin rule runs only when the Host rule found nothing, so a request breaking both gets
  // the Host refusal.
  if (refusal == nullptr && !open_to_origins) refusal = OriginRefusal(request, public_origin_);
  if (refusal == nullptr) return std::nullopt;
  return ErrorReplyFor(request, refusal->status, refusal->text);
}

}  // namespace mapkeeper
