// The opt-in login: HTTP basic authentication of every request but those
// for a few open paths (the health check), checked as a Router guard.
//
// A request without an Authorization header is answered at once with 401
// and 'WWW-Authenticate: Basic realm="MapKeeper", charset="UTF-8"', the
// body {"error":"Authentication required"} under "/v1/api/", plain text
// elsewhere; so is one whose credentials are wrong or malformed (more than
// one Authorization header among them), but that answer is held back as
// FailedLogins decides, from a timer: no thread waits. Only those count as
// failed logins: a browser's first request never carries credentials.
//
// The credentials sent are compared whole ("user:password") with the
// expected ones in constant time, as SHA-256 digests, so neither a prefix
// nor the length of the password shows in the time taken. The password
// never appears in a log line, an error or a reply. A failed login is
// logged with the client's address and the user name tried (at most 64
// bytes of it, every byte but printable ASCII written \xNN, "\"" and "\\"
// with a backslash; "***" when the credentials begin with the password,
// typed as the user name): 'Login failed from 203.0.113.7 as "admin"'. At
// most one such line is written every 10 s; the others are counted in the
// next ('12 logins failed, the last from 203.0.113.7 as "admin"'), written
// when the 10 s have passed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/failed_logins.h"
#include "api/router.h"
#include "common/error.h"
#include "common/file_system.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/timers.h"

namespace mapkeeper {

struct LoginCredentials {
  std::string user;
  std::string password;
};

// The login the settings AUTH_USER, AUTH_PASSWORD and AUTH_PASSWORD_FILE
// ask for (each "" when unset), or std::nullopt when all are unset. The
// password comes from AUTH_PASSWORD or from the file AUTH_PASSWORD_FILE
// names, without one line feed (with a carriage return before it) at its
// end. Fails, quoting no password, on a user without a password or a
// password without a user ("AUTH_USER is set without AUTH_PASSWORD or
// AUTH_PASSWORD_FILE", "AUTH_PASSWORD is set without AUTH_USER"), on both
// AUTH_PASSWORD and AUTH_PASSWORD_FILE, on a user name holding ":" (basic
// authentication could not send it), and on a file that is not a regular
// one, cannot be read, is longer than 64 KiB or holds no password
// ("AUTH_PASSWORD_FILE: open /run/secrets/x: No such file or directory").
Result<std::optional<LoginCredentials>> ReadLoginSettings(std::string_view user,
                                                          std::string_view password,
                                                          std::string_view password_file,
                                                          FileSystem* fs);

// The "user:password" an Authorization header's value carries for basic
// authentication, as sent (any bytes), or std::nullopt when the value is
// not "Basic" (any letter case), blanks, and the padded base64 of a text
// holding ":".
std::optional<std::string> DecodeBasicAuthorization(std::string_view value);

class Login {
 public:
  // Requests for "open_paths" need no login; an entry that ends in "/"
  // opens every path that begins with it. "timers" tells the time and
  // holds answers back; it must outlive the login.
  Login(const LoginCredentials& credentials, std::vector<std::string> open_paths, Timers* timers);
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // The refusal of "request", or std::nullopt when it may be served: a
  // Router guard. Changes nothing itself; the operation of a refusal
  // answered later counts the failed login.
  std::optional<Router::Refusal> Check(const Request& request) EXCLUDES(mu_);

  // Whether "request" carries the right credentials.
  bool Authenticates(const Request& request) const;

 private:
  using Digest = std::array<unsigned char, 32>;

  bool IsOpen(const std::string& path) const;
  // Counts and logs a failed login, and answers it as FailedLogins decides.
  void RefuseFailed(const Request& request, Router::Reply reply) EXCLUDES(mu_);
  // "from <address> as <user>" or "from <address> with malformed credentials".
  std::string Describe(const Request& request) const;
  // The user name "pair" ("user:password") holds, as the log shows it.
  std::string ShownUser(std::string_view pair) const;
  void LogFailure(std::string description, Timers::Clock::time_point now) EXCLUDES(mu_);
  // Writes the line telling "failures", if any.
  void LogFailuresLocked(uint64_t failures) REQUIRES(mu_);
  // Has the failures held back told once the interval has passed.
  void ReportHeldBackFailures() REQUIRES(mu_);

  const Digest expected_;  // of "user:password"
  const Digest password_;  // of the password alone
  const size_t password_size_;
  const std::vector<std::string> open_paths_;
  Timers* const timers_;
  FailedLogins failed_;
  LogRateLimiter failure_lines_{std::chrono::seconds(10)};

  Mutex mu_;
  std::string last_failure_ GUARDED_BY(mu_);  // the latest Describe()
  bool report_armed_ GUARDED_BY(mu_) = false;
};

}  // namespace mapkeeper
