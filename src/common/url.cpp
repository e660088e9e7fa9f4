#include "common/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "common/percent_encoding.h"

namespace mapkeeper {
namespace {

bool IsSchemeText(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Characters no URL may hold as they are: control characters, blanks, and
// the backslash that some clients read as a slash.
bool HasForbiddenByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A registered name: letters, digits and "-._~", percent-escapes, and the
// bytes of UTF-8 for names not yet in their ASCII form.
bool IsNameText(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%' && c < 0x80) {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string Url::WithoutUserinfo() const {
  std::string out = scheme + "://" + authority.host;
  if (!authority.port.empty()) out += ":" + authority.port;
  return out + rest;
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port_part;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = Lower(text.substr(0, close + 1));
    if (!IsIpLiteral(hp.host)) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_part = after.substr(1);
      if (!IsPort(port_part)) return std::nullopt;
    }
  } else {
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (!IsNameText(name)) return std::nullopt;
    hp.host = Lower(name);
    if (colon != std::string_view::npos) {
      port_part = text.substr(colon + 1);
      if (!IsPort(port_part)) return std::nullopt;
    }
  }
  hp.port = std::string(port_part);
  return hp;
}

bool IsIpLiteral(std::string_view host) {
  unsigned char address[16];
  if (host.starts_with("[") && host.ends_with("]")) {
    std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), address) == 1;
  }
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), address) == 1;
}

Result<Url> ParseUrl(std::string_view text) {
  if (HasForbiddenByte(text)) return Error::New("URL holds a blank or control character");
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || !IsSchemeText(text.substr(0, colon))) {
    return Error::New("URL has no scheme");
  }
  Url url;
  url.scheme = Lower(text.substr(0, colon));
  std::string_view after = text.substr(colon + 3);
  size_t authority_end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, authority_end);
  url.rest =
      authority_end == std::string_view::npos ? "" : std::string(after.substr(authority_end));

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.has_userinfo = true;
    std::string_view userinfo = authority.substr(0, at);
    size_t sep = userinfo.find(':');
    std::optional<std::string> user = DecodePercent(userinfo.substr(0, sep));
    std::optional<std::string> password =
        DecodePercent(sep == std::string_view::npos ? "" : userinfo.substr(sep + 1));
    if (!user || !password)
      return Error::New("URL has a bad percent-escape in its user or password");
    url.user = std::move(*user);
    url.password = std::move(*password);
    authority.remove_prefix(at + 1);
  }
  std::optional<HostPort> hp = ParseHostPort(authority);
  if (!hp) return Error::New("URL has no valid host and port");
  url.authority = std::move(*hp);
  return url;
}

std::string RedactUserinfoIn(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string_view before = text.substr(0, at);
  size_t start = before.find_first_of("'\"");
  if (start == std::string_view::npos) start = before.find_last_of(" \t\r\n");
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t sep = before.find("://", start);
  if (sep != std::string_view::npos && IsSchemeText(before.substr(start, sep - start))) {
    start = sep + 3;
  }
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

bool IsUrlOf(std::string_view text, std::initializer_list<std::string_view> schemes) {
  Result<Url> url = ParseUrl(text);
  if (!url.ok()) return false;
  for (std::string_view scheme : schemes) {
    if (url->scheme == scheme) return true;
  }
  return false;
}

std::optional<std::string> UrlFileName(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t path = rest.find('/');
  if (path == std::string_view::npos) return std::nullopt;  // the host alone
  std::optional<std::string> name = DecodePercent(rest.substr(rest.rfind('/') + 1));
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::string RedactUrl(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  if (url.ok()) {
    if (!url->has_userinfo || url->password.empty()) return std::string(text);
    // Keep the user as written; only the password goes.
    size_t start = text.find("://") + 3;
    std::string_view authority = text.substr(0, text.find_first_of("/?#", start));
    size_t at = authority.rfind('@');
    size_t sep = text.find(':', start);
    return std::string(text.substr(0, sep + 1)) + "***" + std::string(text.substr(at));
  }
  return RedactUserinfoIn(text);
}

}  // namespace mapkeeper
