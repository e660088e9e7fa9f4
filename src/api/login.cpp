/*
 * Implements HTTP Basic login: it reads the credentials from settings, compares those of requests
 * with them and answers the failures. Check lets a request pass, refuses it at once when it has no
 * Authorization header, or returns a handler that runs RefuseFailed, which counts the failure by
 * client address and replies directly or from a timer. Log lines about failures pass through a
 * counter guarded by mu_, which can hold them back until a timer reports them. Handlers and the
 * report timer capture "this", so the Login must outlive them.
 */
#include "api/login.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "api/reply.h"
#include "common/base64.h"
#include "common/digest.h"

namespace mapkeeper {
namespace {

constexpr std::string_view kChallenge = "Basic realm=\"MapKeeper\", charset=\"UTF-8\"";
constexpr std::string_view kRequired = "Authentication required";
constexpr std::string_view kTooMany = "Too many failed logins: try again later";
// Enough of a user name to tell who tried; the rest only fills the log.
constexpr size_t kShownUserBytes = 64;
constexpr size_t kMaxPasswordFile = 64 << 10;

std::string_view SkipBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // Text of blanks alone must be caught here: substr with npos as its start throws.
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// "text" in double quotes, every byte but printable ASCII as \xNN: no
// line break or terminal control sequence reaches the log.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char c : text) {
    // Unsigned, so that the shift below gives a table index from 0 to 15: byte 0xe9 becomes
    // "\xe9", while a negative char would index before kHex.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      quoted += c;
    } else {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    }
  }
  return quoted + "\"";
}

Response Unauthorized(const Request& request) {
  Response refusal = ErrorReplyFor(request, 401, kRequired);
  refusal.set(http::field::www_authenticate, kChallenge);
  return refusal;
}

Response TooManyFailures(const Request& request, std::chrono::seconds retry_after) {
  Response refusal = ErrorReplyFor(request, 429, kTooMany);
  refusal.set(http::field::retry_after, std::to_string(retry_after.count()));
  return refusal;
}

}  // namespace

Result<std::optional<LoginCredentials>> ReadLoginSettings(std::string_view user,
                                                          std::string_view password,
                                                          std::string_view password_file,
                                                          FileSystem* fs) {
  // An empty optional is a success that means no login is configured, as distinct from an error.
  if (user.empty() && password.empty() && password_file.empty()) {
    return std::optional<LoginCredentials>();
  }
  if (!password.empty() && !password_file.empty()) {
    return Error::New("AUTH_PASSWORD and AUTH_PASSWORD_FILE are both set: set only one");
  }
  if (user.empty()) {
    // Exactly one of the two password settings is set at this point, since both and neither have
    // returned above, so testing one is enough to name the right one.
    return Error::New(std::string(password.empty() ? "AUTH_PASSWORD_FILE" : "AUTH_PASSWORD") +
                      " is set without AUTH_USER");
  }
  if (password.empty() && password_file.empty()) {
    return Error::New("AUTH_USER is set without AUTH_PASSWORD or AUTH_PASSWORD_FILE");
  }
  // Basic credentials are joined as "user:password", so user "a:b" with password "c" could not be
  // told from user "a" with password "b:c".
  if (user.find(':') != std::string_view::npos) {
    return Error::New("AUTH_USER must not contain \":\"");
  }
  if (!password.empty()) {
    return std::optional(LoginCredentials{std::string(user), std::string(password)});
  }

  // Only a regular file: a FIFO or a device would hold the start up.
  Result<FileTail> content =
      fs->ReadTail(std::string(password_file), kMaxPasswordFile, Links::kFollow);
  if (!content.ok()) return Error::Wrap("AUTH_PASSWORD_FILE: ", content.error());
  // Only the end of a longer file was read, and a part of the secret must not become the password.
  if (!content->whole) {
    return Error::New("AUTH_PASSWORD_FILE: " + std::string(password_file) +
                      " is longer than 64 KiB");
  }
  // Editors and "echo" end a file with a line feed; Windows ones with CR LF.
  std::string_view secret = content->content;
  // CR LF is tested first because it also ends in a line feed; the other branch would leave the CR
  // in the password. Only one line ending goes, so further ones count as part of the password.
  if (secret.ends_with("\r\n")) {
    secret.remove_suffix(2);
  } else if (secret.ends_with('\n')) {
    secret.remove_suffix(1);
  }
  if (secret.empty()) {
    return Error::New("AUTH_PASSWORD_FILE: " + std::string(password_file) + " holds no password");
  }
  return std::optional(LoginCredentials{std::string(user), std::string(secret)});
}

std::optional<std::string> DecodeBasicAuthorization(std::string_view value) {
  value = SkipBlanks(value);
  constexpr std::string_view kScheme = "Basic";
  // The size test comes first because the last condition reads the byte after the scheme: "Basic"
  // alone stops here, and "Basicx" fails for want of a blank.
  if (value.size() <= kScheme.size() ||
      !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme) ||
      (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  value = SkipBlanks(value.substr(kScheme.size()));
  // With nothing left, find_last_not_of returns npos, and adding 1 wraps to 0, which gives an
  // empty view.
  value = value.substr(0, value.find_last_not_of(" \t") + 1);
  std::optional<std::string> pair = DecodeBase64(value);
  if (!pair || pair->find(':') == std::string::npos) return std::nullopt;
  return pair;
}

//------------------------------------------------------------------------------

Login::Login(const LoginCredentials& credentials, std::vector<std::string> open_paths,
             Timers* timers)
    : expected_(Sha256(credentials.user + ":" + credentials.password)),
      password_(Sha256(credentials.password)),
      password_size_(credentials.password.size()),
      open_paths_(std::move(open_paths)),
      timers_(timers) {}

// An entry ending in "/" opens everything below it: "/static/" matches "/static/app.js" but not
// "/static". Other entries must match the whole path.
bool Login::IsOpen(const std::string& path) const {
  return std::any_of(open_paths_.begin(), open_paths_.end(), [&](const std::string& open) {
    return open.ends_with("/") ? path.starts_with(open) : path == open;
  });
}

std::optional<Router::Refusal> Login::Check(const Request& request) {
  if (IsOpen(request.path)) return std::nullopt;
  // Sent without going through RefuseFailed, so a request that brings no credentials is not
  // counted as a failed login.
  if (request.message.count(http::field::authorization) == 0) return Unauthorized(request);
  // While an answer to this address is held back, credentials are not
  // compared: a quick answer would tell whether a guess was right.
  bool held = failed_.HeldBack(request.remote_address, timers_->Now()) >
              FailedLogins::Clock::duration::zero();
  // While the address is held back, even the right credentials take the path of a failure below.
  if (!held && Authenticates(request)) return std::nullopt;
  return Router::LaterHandler(
      [this](const Request& r, Router::Reply reply) { RefuseFailed(r, std::move(reply)); });
}

// Uses only the request and expected_, not the failure counts or mu_, so a call leaves no trace.
// Repeated Authorization headers are refused rather than one of them chosen.
bool Login::Authenticates(const Request& request) const {
  const http::fields& headers = request.message;
  if (headers.count(http::field::authorization) != 1) return false;
  std::optional<std::string> pair = DecodeBasicAuthorization(headers[http::field::authorization]);
  // The whole "user:password" is hashed, so digests of equal length are compared whatever the
  // client sent.
  return pair && SameDigest(Sha256(*pair), expected_);
}

// Counts the failure before replying, since the verdict decides how the reply goes out. Each
// branch uses up "reply" once.
void Login::RefuseFailed(const Request& request, Router::Reply reply) {
  Timers::Clock::time_point now = timers_->Now();
  LoginVerdict verdict = failed_.Count(request.remote_address, now);
  LogFailure(Describe(request), now);
  switch (verdict.kind) {
    case LoginVerdict::kAnswerNow:
      return reply(Unauthorized(request));
    case LoginVerdict::kTooMany:
      return reply(
          TooManyFailures(request, std::chrono::duration_cast<std::chrono::seconds>(verdict.wait)));
    case LoginVerdict::kHoldBack:
      // The 401 is built now and moved into the callback, which therefore needs no reference to
      // the request when it runs. No thread waits in the meantime.
      timers_->RunAfter(verdict.wait,
                        [reply = std::move(reply), refusal = Unauthorized(request)]() mutable {
                          reply(std::move(refusal));
                        });
      return;
  }
}

std::string Login::Describe(const Request& request) const {
  std::string from =
      "from " + (request.remote_address.empty() ? "an unknown address" : request.remote_address);
  const http::fields& headers = request.message;
  if (headers.count(http::field::authorization) == 1) {
    if (std::optional<std::string> pair =
            DecodeBasicAuthorization(headers[http::field::authorization])) {
      return from + " as " + ShownUser(*pair);
    }
  }
  return from + " with malformed credentials";
}

// Compares as many leading bytes as the password has, before cutting at the ":". With password
// "ab:cd" typed as the user name, the pair "ab:cd:x" matches on its first 5 bytes and is masked,
// where the cut alone would show "ab".
std::string Login::ShownUser(std::string_view pair) const {
  // The password typed into the user name's field: the user name would be
  // the password, or its part before a ":".
  if (SameDigest(Sha256(pair.substr(0, password_size_)), password_)) return "\"***\"";
  std::string_view user = pair.substr(0, pair.find(':'));
  if (user.size() <= kShownUserBytes) return Quote(user);
  // Cut before quoting, so an escape is never split; 64 bytes can still grow to 256 characters
  // when each becomes \xNN.
  return Quote(user.substr(0, kShownUserBytes)) + "...";
}

void Login::LogFailure(std::string description, Timers::Clock::time_point now) {
  MutexLock lock(&mu_);
  // Stored even when no line is written now, so that a later summary names the latest failure.
  last_failure_ = std::move(description);
  LogFailuresLocked(failure_lines_.Count(now));
  ReportHeldBackFailures();
}

// REQUIRES: mu_ is held, as last_failure_ is read. A count of 0 logs nothing.
void Login::LogFailuresLocked(uint64_t failures) {
  if (failures == 1) Log("Login failed " + last_failure_);
  if (failures > 1) Log(std::to_string(failures) + " logins failed, the last " + last_failure_);
}

// REQUIRES: mu_ is held. report_armed_ keeps a single timer pending however many failures arrive
// meanwhile.
void Login::ReportHeldBackFailures() {
  if (report_armed_ || !failure_lines_.holding()) return;
  report_armed_ = true;
  timers_->RunAfter(failure_lines_.interval(), [this] {
    MutexLock lock(&mu_);
    // Cleared before the call below, which would otherwise return at once and leave lines still
    // held back without a timer.
    report_armed_ = false;
    LogFailuresLocked(failure_lines_.Flush(timers_->Now()));
    ReportHeldBackFailures();  // when a line came between, too soon
  });
}

}  // namespace mapkeeper
