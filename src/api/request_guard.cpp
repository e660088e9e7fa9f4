#include "api/request_guard.h"

#include "api/reply.h"
#include "common/url.h"

namespace mapkeeper {
namespace {

struct Refusal {
  int status;
  std::string_view text;
};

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
  if (IsIpLiteral(host->host) || host->host == "localhost" || allowed.contains(host->host)) {
    return nullptr;
  }
  return &kHostNotAllowed;
}

int PortOr(const HostPort& hp, int fallback) {
  return hp.port.empty() ? fallback : std::stoi(hp.port);  // 1 to 65535, checked by the parser
}

// Whether "origin", an Origin header's value, is the origin that "host", a
// Host header's value, names.
bool SameOrigin(std::string_view origin, std::string_view host) {
  Result<Url> url = ParseUrl(origin);
  // A browser sends the origin alone: no user, no path.
  if (!url.ok() || url->has_userinfo || !url->rest.empty()) return false;
  int default_port = url->scheme == "http" ? 80 : url->scheme == "https" ? 443 : 0;
  if (default_port == 0) return false;
  std::optional<HostPort> ours = ParseHostPort(host);
  return ours && ours->host == url->authority.host &&
         PortOr(*ours, default_port) == PortOr(url->authority, default_port);
}

const Refusal* OriginRefusal(const Request& request) {
  // Reads change nothing, and a page cannot read another origin's replies.
  if (request.method() == "GET" || request.method() == "HEAD") return nullptr;
  const http::fields& headers = request.message;
  size_t origins = headers.count(http::field::origin);
  if (origins == 0) return nullptr;  // not sent by a browser on a page's behalf
  if (origins == 1 && headers.count(http::field::host) == 1 &&
      SameOrigin(headers[http::field::origin], headers[http::field::host])) {
    return nullptr;
  }
  return &kCrossOrigin;
}

}  // namespace

Result<std::vector<std::string>> ParseAllowedHosts(std::string_view setting) {
  std::vector<std::string> hosts;
  while (!setting.empty()) {
    size_t comma = setting.find(',');
    std::string_view entry = TrimBlanks(setting.substr(0, comma));
    setting.remove_prefix(comma == std::string_view::npos ? setting.size() : comma + 1);
    if (entry.empty()) continue;
    std::optional<HostPort> name = ParseHostPort(entry);
    if (!name || !name->port.empty()) {
      return Error::New("ALLOWED_HOSTS: \"" + std::string(entry) + "\" is not a host name");
    }
    hosts.push_back(std::move(name->host));
  }
  return hosts;
}

RequestGuard::RequestGuard(const std::vector<std::string>& allowed_hosts, bool check_host)
    : check_host_(check_host), allowed_hosts_(allowed_hosts.begin(), allowed_hosts.end()) {}

std::optional<Response> RequestGuard::Check(const Request& request) const {
  const Refusal* refusal = check_host_ ? HostRefusal(request.message, allowed_hosts_) : nullptr;
  if (refusal == nullptr) refusal = OriginRefusal(request);
  if (refusal == nullptr) return std::nullopt;
  return ErrorReplyFor(request, refusal->status, refusal->text);
}

}  // namespace mapkeeper
