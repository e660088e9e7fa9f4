// Absolute URLs as the service meets them in settings, request bodies and
// headers: "scheme://[user[:password]@]host[:port][path][?query][#fragment]".
//
// The authority ends at the first "/", "?" or "#" after "//"; the user
// information ends at the last "@" inside the authority, so a password that
// holds any of "/?#" must be percent-encoded (as RFC 3986 asks). Errors of
// ParseUrl never quote the text, which may hold a password.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mapkeeper {

struct HostPort {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // decimal digits, or empty when none was given
};

struct Url {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when none was given
  HostPort authority;
  std::string rest;  // path, query and fragment as written: "" or from "/", "?" or "#"

  // The URL as written, without its user information.
  std::string WithoutUserinfo() const;
};

// Reads "text" as an absolute URL with a host. Refuses control characters,
// blanks and backslashes anywhere, an empty or malformed host, a port that
// is not a number from 1 to 65535, and a bad percent-escape in the user
// information.
Result<Url> ParseUrl(std::string_view text);

// Reads a Host header's value (or an authority): a name, an IPv4 address or
// a bracketed IPv6 address, then an optional ":port".
std::optional<HostPort> ParseHostPort(std::string_view text);

// Whether "host" (as ParseHostPort gives it) is an IP address rather than a
// name.
bool IsIpLiteral(std::string_view host);

// Whether "text" parses as a URL (ParseUrl) with one of "schemes" (lower
// case).
bool IsUrlOf(std::string_view text, std::initializer_list<std::string_view> schemes);

// The name of the file "url" names: the last segment of its path (query and
// fragment dropped), percent-decoded. Nothing when it names none: no path,
// a path ending in "/", a segment "." or "..", a bad percent-escape, or a
// name that decodes to one holding "/" or a NUL.
std::optional<std::string> UrlFileName(std::string_view url);

// "text" with the password of its user information shown as "***"
// ("http://user:***@host/"); a text that does not parse is hidden as
// RedactUserinfoIn hides it. For error texts and replies, never for
// requests.
std::string RedactUrl(std::string_view text);

// "text", another program's message that may quote a URL (libcurl quotes
// the proxy it was given), with the user information before its last "@"
// shown as "***": from the first quote before that "@" (else from the last
// blank, else from the start), or from after "scheme://" when one follows,
// up to the "@". Errs towards hiding too much; a text without "@" is kept.
std::string RedactUserinfoIn(std::string_view text);

}  // namespace mapkeeper
