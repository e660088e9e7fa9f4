/*
 * Tests the login check, its delayed refusals, its log lines and the reading of its settings,
 * without a network or a real clock. A Fixture sets a Login as the guard of a Router and passes
 * each request to CostOf() and then Serve(); the reply lands in a shared optional that stays empty
 * while it is held back. Held-back replies and log summaries wait in FakeTimers until a test calls
 * Advance(). A Login remembers failures and when it last logged, so tests whose cases must not
 * affect each other build a Fixture per case.
 */
#include "api/login.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "api/reply.h"
#include "common/base64.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says, and calls made only then.
class FakeTimers final : public Timers {
 public:
  Clock::time_point Now() override { return now_; }
  // Only queues the call, even for a delay of zero: it runs from a later Advance(), never from
  // inside RunAfter().
  void RunAfter(Clock::duration delay, std::function<void()> call) override {
    calls_.emplace(now_ + delay, std::move(call));
  }

  // Moves time on by "step", making the calls due by then in turn.
  void Advance(Clock::duration step) {
    // Time moves by the whole step before the first call is made, so a call sees the end of the
    // step and not its own due time. After Advance(1h), one that was due at 10 s finds Now() an
    // hour on. Tests that care about the moment advance in smaller steps.
    now_ += step;
    // The front is read anew each turn, since a call may queue another; if that one is due by now,
    // it runs in this same Advance().
    while (!calls_.empty() && calls_.begin()->first <= now_) {
      // Taken out of the map before it is made, so that the call can change the map through
      // RunAfter() and is not made twice.
      std::function<void()> call = std::move(calls_.begin()->second);
      calls_.erase(calls_.begin());
      call();
    }
  }

 private:
  Clock::time_point now_;
  // Sorted by due time. A multimap keeps calls due at the same moment, and in the order in which
  // they were added.
  std::multimap<Clock::time_point, std::function<void()>> calls_;
};

const LoginCredentials kAdmin{"admin", "s3cret"};

// Takes user and password already joined, so that a test can leave out the colon, add a second one
// or put in bytes that are not UTF-8.
std::string Basic(std::string_view pair) { return "Basic " + EncodeBase64(pair); }

Request MakeRequest(std::string path, const std::vector<std::string>& authorizations,
                    std::string address = "203.0.113.7") {
  Request r;
  r.message.method_string("GET");
  r.path = std::move(path);
  r.remote_address = std::move(address);
  // insert() adds a field beside those of the same name, where set() would replace them. A request
  // with two Authorization headers can be made only this way.
  for (const std::string& value : authorizations)
    r.message.insert(http::field::authorization, value);
  return r;
}

// A login in front of a router as the service has it.
struct Fixture {
  // Declared before the login, which keeps working with its address: timers must be built first
  // and destroyed last.
  FakeTimers timers;
  Login login;
  Router router;

  explicit Fixture(std::vector<std::string> open_paths = {"/healthz"})
      : login(kAdmin, std::move(open_paths), &timers) {
    // The guard captures "this", so a Fixture must stay where it was built and not be copied.
    router.AddGuard([this](const Request& r) { return login.Check(r); });
    // The route "/" also takes paths that have no route of their own. This is why
    // "/api/interpreter" can be "served" in a test below once the login lets it through.
    for (const char* path : {"/", "/healthz", "/v1/api/status"}) {
      router.Handle(path, [](const Request&) { return JsonReply(200, "served"); });
    }
  }

  // The reply to "request", std::nullopt while it is held back.
  std::shared_ptr<std::optional<Response>> Serve(const Request& request) {
    // Shared with the callback, because a held-back reply is written from Advance(), long after
    // this function has returned. The caller keeps the pointer and looks again later.
    auto reply = std::make_shared<std::optional<Response>>();
    router.CostOf(request);  // asks the guard once more, as the server does
    router.Serve(request, [reply](Response r) { *reply = std::move(r); });
    return reply;
  }

  // "served", or the status and body of the refusal.
  std::string Outcome(const Request& request) {
    // A reply that is still held back is dropped here, so a test that wants to see it arrive calls
    // Serve() instead.
    std::shared_ptr<std::optional<Response>> reply = Serve(request);
    if (!reply->has_value()) return "held back";
    if ((*reply)->result_int() == 200) return "served";
    return std::to_string((*reply)->result_int()) + " " + (*reply)->body();
  }
};

// The form for paths below "/v1/api/"; elsewhere the same words come as plain text. Both end in a
// line feed.
const char kRefusedJson[] = "401 {\"error\":\"Authentication required\"}\n";
const char kTooManyJson[] = "429 {\"error\":\"Too many failed logins: try again later\"}\n";

TEST(Login, OnlyTheExactCredentialsPass) {
  struct Case {
    std::vector<std::string> authorizations;
    const char* want;
  };
  // The scheme matches in any case, and blanks around the encoded part are allowed; the decoded
  // pair must match to the byte. Two Authorization headers are refused even if both are right.
  const Case cases[] = {
      {{Basic("admin:s3cret")}, "served"},
      {{"basic " + EncodeBase64("admin:s3cret")}, "served"},
      {{"BASIC \t " + EncodeBase64("admin:s3cret") + " "}, "served"},
      {{}, kRefusedJson},
      {{Basic("admin:s3cre")}, kRefusedJson},
      {{Basic("admin:s3cret ")}, kRefusedJson},
      {{Basic("admin:s3cret:")}, kRefusedJson},
      {{Basic("Admin:s3cret")}, kRefusedJson},
      {{Basic(":s3cret")}, kRefusedJson},
      {{Basic("admin:")}, kRefusedJson},
      {{Basic("admins3cret")}, kRefusedJson},                          // no colon
      {{Basic("admin:s3cret\xff")}, kRefusedJson},                     // not UTF-8
      {{Basic("admin:" + std::string(32 << 10, 'x'))}, kRefusedJson},  // very long
      {{"Basic YWRtaW46czNjcmV0!"}, kRefusedJson},                     // bad base64
      {{"Basic YWRtaW46czNjcmV"}, kRefusedJson},                       // cut short
      {{"Basic"}, kRefusedJson},
      {{"Basic "}, kRefusedJson},
      {{"BasicYWRtaW46czNjcmV0"}, kRefusedJson},
      {{"Bearer " + EncodeBase64("admin:s3cret")}, kRefusedJson},
      {{"admin:s3cret"}, kRefusedJson},
      {{Basic("admin:s3cret"), Basic("admin:s3cret")}, kRefusedJson},
      {{Basic("admin:s3cret"), Basic("admin:wrong")}, kRefusedJson},
  };
  for (const Case& c : cases) {
    Fixture f;  // a login of its own: failures do not pile up across cases
    Request request = MakeRequest("/v1/api/status", c.authorizations);
    // Cut to 60 characters, so that the very long password does not flood the message of a failed
    // check.
    EXPECT_EQ(f.Outcome(request), c.want)
        << (c.authorizations.empty() ? "none" : c.authorizations[0].substr(0, 60));
  }
}

TEST(Login, TheRefusalAsksForBasicAuthenticationAndFitsThePath) {
  Fixture f;
  // Eight requests from one address, but only the four with a wrong password count as failures.
  // That is below the ten free ones, so each reply must be there at once.
  for (const auto& authorizations : {std::vector<std::string>{}, {Basic("admin:wrong")}}) {
    // A path without a route gets 401 like the others, not 404: the guard answers before a route
    // is looked up.
    for (const char* path : {"/", "/v1/api/status", "/v1/api/missing", "/favicon.ico"}) {
      std::shared_ptr<std::optional<Response>> reply = f.Serve(MakeRequest(path, authorizations));
      ASSERT_TRUE(reply->has_value()) << path;
      const Response& r = **reply;
      EXPECT_EQ(r.result_int(), 401) << path;
      EXPECT_EQ(r[http::field::www_authenticate], "Basic realm=\"MapKeeper\", charset=\"UTF-8\"");
      bool api = std::string_view(path).starts_with("/v1/api/");
      EXPECT_EQ(r.body(),
                api ? "{\"error\":\"Authentication required\"}\n" : "Authentication required\n")
          << path;
    }
  }
}

// An open path is served even with wrong credentials. Without a slash at its end it opens that
// exact path alone: neither "/healthz/" nor "/healthzz".
TEST(Login, OpenPathsNeedNoLogin) {
  Fixture f;
  EXPECT_EQ(f.Outcome(MakeRequest("/healthz", {})), "served");
  EXPECT_EQ(f.Outcome(MakeRequest("/healthz", {Basic("admin:wrong")})), "served");
  EXPECT_EQ(f.Outcome(MakeRequest("/healthz/", {})).substr(0, 4), "401 ");
  EXPECT_EQ(f.Outcome(MakeRequest("/healthzz", {})).substr(0, 4), "401 ");
}

// The slash belongs to the prefix, so "/api" and "/apix/interpreter" stay closed. The prefix
// counts from the start of the path: "/v1/api/status" is not opened by "/api/".
TEST(Login, AnOpenPathEndingInASlashOpensAllBelowIt) {
  Fixture f({"/healthz", "/api/"});
  EXPECT_EQ(f.Outcome(MakeRequest("/api/interpreter", {})), "served");
  EXPECT_EQ(f.Outcome(MakeRequest("/api/", {})), "served");
  EXPECT_EQ(f.Outcome(MakeRequest("/api", {})).substr(0, 4), "401 ");
  EXPECT_EQ(f.Outcome(MakeRequest("/apix/interpreter", {})).substr(0, 4), "401 ");
  EXPECT_EQ(f.Outcome(MakeRequest("/v1/api/status", {})).substr(0, 4), "401 ");
}

TEST(Login, RepeatedFailuresAreAnsweredLaterButARightLoginNeverIs) {
  Fixture f;
  const Request wrong = MakeRequest("/v1/api/status", {Basic("admin:guess")});
  const Request right = MakeRequest("/v1/api/status", {Basic("admin:s3cret")});
  const Request none = MakeRequest("/v1/api/status", {});
  // Asked twice per request (CostOf and Serve), the login counts once.
  for (int i = 0; i < FailedLogins::kFreeFailures; ++i) {
    EXPECT_EQ(f.Outcome(wrong), kRefusedJson) << i;
    EXPECT_EQ(f.Outcome(none), kRefusedJson) << i;  // no credentials: no failure
  }
  // Ten failures are free; the eleventh is held back for 500 ms, and until then this address has
  // an answer pending.
  std::shared_ptr<std::optional<Response>> eleventh = f.Serve(wrong);
  EXPECT_FALSE(eleventh->has_value());
  // Meanwhile a right login is served at once from another address; from
  // this one every login is refused at once, its credentials not compared.
  EXPECT_EQ(f.Outcome(MakeRequest("/v1/api/status", {Basic("admin:s3cret")}, "198.51.100.1")),
            "served");
  EXPECT_EQ(f.Outcome(right), kTooManyJson);
  EXPECT_EQ(f.Outcome(wrong), kTooManyJson);
  // This is the third attempt refused in the meantime, after the two above. The 500 ms left are
  // rounded up to a whole second, the unit of Retry-After.
  EXPECT_EQ(f.Serve(wrong)->value()[http::field::retry_after], "1");
  // A request without credentials is no guess, so it gets the usual 401 even while the address is
  // being held up.
  EXPECT_EQ(f.Outcome(none), kRefusedJson);
  EXPECT_EQ(f.Outcome(MakeRequest("/v1/api/status", {Basic("admin:guess")}, "198.51.100.1")),
            kRefusedJson);

  // 499 ms and then 1 ms: the reply comes at 500 ms exactly, not before.
  f.timers.Advance(499ms);
  EXPECT_FALSE(eleventh->has_value());
  f.timers.Advance(1ms);
  ASSERT_TRUE(eleventh->has_value());
  EXPECT_EQ((*eleventh)->result_int(), 401);
  // Once it is answered, the right login is served at once again.
  EXPECT_EQ(f.Outcome(right), "served");

  // The refused ones counted: the next failure waits 4 s.
  std::shared_ptr<std::optional<Response>> next = f.Serve(wrong);
  // Ten free, one held back and three refused make 14 failures, so this is the fifteenth. Doubling
  // from 500 ms would give 8 s, but the wait stops growing at 4 s. The right login in between did
  // not set the count back.
  f.timers.Advance(3999ms);
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(f.Outcome(MakeRequest("/", {Basic("admin:s3cret")})),
            "429 Too many failed logins: try again later\n");
  f.timers.Advance(1ms);
  EXPECT_TRUE(next->has_value());
}

TEST(Login, AFailureIsLoggedWithTheAddressAndTheUserNameShownSafely) {
  struct Case {
    std::string authorization;
    std::string address;
    std::string logged;
  };
  // Control bytes and bytes beyond ASCII are written as \xNN, quotes and backslashes get a
  // backslash, and a name is cut after 64 characters, so the entry stays one readable line. A name
  // equal to the password shows as "***". Credentials that cannot be split into name and password
  // are not quoted, since they may be the password itself.
  const Case cases[] = {
      {Basic("admin:guess"), "203.0.113.7", "Login failed from 203.0.113.7 as \"admin\""},
      {Basic("root:s3cret"), "2001:db8::1", "Login failed from 2001:db8::1 as \"root\""},
      {Basic("\x1b[31mroot\r\n:x"), "203.0.113.7",
       "Login failed from 203.0.113.7 as \"\\x1b[31mroot\\x0d\\x0a\""},
      {Basic("a\"b\\c:x"), "203.0.113.7", "Login failed from 203.0.113.7 as \"a\\\"b\\\\c\""},
      {Basic("\xe7\x8e\x8b\xff:x"), "203.0.113.7",
       "Login failed from 203.0.113.7 as \"\\xe7\\x8e\\x8b\\xff\""},
      {Basic(":x"), "203.0.113.7", "Login failed from 203.0.113.7 as \"\""},
      {Basic(std::string(100, 'a') + ":x"), "203.0.113.7",
       "Login failed from 203.0.113.7 as \"" + std::string(64, 'a') + "\"..."},
      // The password typed as the user name.
      {Basic("s3cret:admin"), "203.0.113.7", "Login failed from 203.0.113.7 as \"***\""},
      {Basic("s3cret"), "203.0.113.7", "Login failed from 203.0.113.7 with malformed credentials"},
      {"Basic s3cret", "203.0.113.7", "Login failed from 203.0.113.7 with malformed credentials"},
      {Basic("admin:guess"), "", "Login failed from an unknown address as \"admin\""},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    // A new login for each case: one that had just logged a failure would keep the next one back
    // for ten seconds.
    Fixture f;
    f.Serve(MakeRequest("/", {c.authorization}, c.address));
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged}) << c.logged;
  }
}

TEST(Login, FailuresAreLoggedOnceEveryTenSecondsCountingTheRest) {
  testing::LogCapture log;
  Fixture f;
  // The first failure is logged at once and starts the ten seconds. The two after it and the one
  // at 9 s are only counted, which makes the 3 of the summary at 10 s.
  f.Serve(MakeRequest("/", {Basic("admin:1")}));
  f.Serve(MakeRequest("/", {Basic("admin:2")}, "198.51.100.1"));
  f.Serve(MakeRequest("/", {Basic("s3cret:3")}, "198.51.100.2"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Login failed from 203.0.113.7 as \"admin\""});
  f.timers.Advance(9s);
  f.Serve(MakeRequest("/", {Basic("bob:4")}, "198.51.100.3"));
  EXPECT_EQ(log.messages().size(), 1u);
  // The held-back failures are told once the interval has passed, without
  // another failure to bring them out.
  f.timers.Advance(1s);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Login failed from 203.0.113.7 as \"admin\"",
                                      "3 logins failed, the last from 198.51.100.3 as \"bob\""}));
  // With no failure since the summary, nothing more is logged, not even a count of zero.
  f.timers.Advance(1h);
  EXPECT_EQ(log.messages().size(), 2u);
  // The third failure had the password as its user name. Neither line may show it.
  for (const std::string& m : log.messages()) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
}

//------------------------------------------------------------------------------

TEST(ReadLoginSettings, UnsetTurnsTheLoginOff) {
  // All three settings empty is a success without a value, which is different from an error: the
  // service then runs without a login.
  Result<std::optional<LoginCredentials>> none = ReadLoginSettings("", "", "", DefaultFileSystem());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ReadLoginSettings, ThePasswordFromTheSettingOrAFile) {
  testing::TempDir dir;
  struct Case {
    const char* password;
    const char* file_content;  // null: no file
    const char* want;
  };
  // From a file, one line end is removed, either a line feed or a carriage return with its line
  // feed, as editors add it. A carriage return alone, a second line feed and blanks all belong to
  // the password.
  const Case cases[] = {
      {"s3cret", nullptr, "s3cret"},
      {" s3cret\n", nullptr, " s3cret\n"},  // a setting is taken as it is
      {"", "s3cret", "s3cret"},
      {"", "s3cret\n", "s3cret"},
      {"", "s3cret\r\n", "s3cret"},
      {"", "s3cret\n\n", "s3cret\n"},  // one line feed only
      {"", "s3cret\r", "s3cret\r"},
      {"", " s3 cret \n", " s3 cret "},
      {"", "\xe5\xaf\x86\xe7\xa0\x81\n", "\xe5\xaf\x86\xe7\xa0\x81"},
  };
  for (const Case& c : cases) {
    // An empty path stands for a setting that is not given, so the password then comes from the
    // setting itself.
    std::string file = c.file_content ? dir.Write("password", c.file_content) : "";
    Result<std::optional<LoginCredentials>> login =
        ReadLoginSettings("admin", c.password, file, DefaultFileSystem());
    ASSERT_TRUE(login.ok()) << c.want << ": " << login.error().message();
    ASSERT_TRUE(login->has_value());
    EXPECT_EQ((*login)->user, "admin");
    EXPECT_EQ((*login)->password, c.want);
  }
}

TEST(ReadLoginSettings, RefusesHalfALoginWithoutQuotingThePassword) {
  testing::TempDir dir;
  // Not empty on disk: its one line feed is removed as a line end, and no password is left.
  const std::string empty = dir.Write("empty", "\n");
  const std::string secret = dir.Write("secret", "s3cret\n");
  // One byte past the limit: 64 KiB are 65536 bytes, and this file has 65537.
  const std::string big = dir.Write("big", std::string((64 << 10) + 1, 'x'));
  const std::string missing = dir.Join("missing");
  struct Case {
    std::string user, password, file;
    std::string message;
  };
  // Where several things are wrong, the order of the checks decides the message: with both
  // passwords set and no user, the two passwords are named first. The messages name settings and
  // paths but never the content of either password.
  const Case cases[] = {
      {"admin", "", "", "AUTH_USER is set without AUTH_PASSWORD or AUTH_PASSWORD_FILE"},
      {"", "s3cret", "", "AUTH_PASSWORD is set without AUTH_USER"},
      {"", "", secret, "AUTH_PASSWORD_FILE is set without AUTH_USER"},
      {"admin", "s3cret", secret,
       "AUTH_PASSWORD and AUTH_PASSWORD_FILE are both set: set only one"},
      {"", "s3cret", secret, "AUTH_PASSWORD and AUTH_PASSWORD_FILE are both set: set only one"},
      {"ad:min", "s3cret", "", "AUTH_USER must not contain \":\""},
      {"admin", "", missing, "AUTH_PASSWORD_FILE: open " + missing + ": No such file or directory"},
      {"admin", "", dir.path(), "AUTH_PASSWORD_FILE: read " + dir.path() + ": Is a directory"},
      {"admin", "", "/dev/zero", "AUTH_PASSWORD_FILE: read /dev/zero: Invalid argument"},
      {"admin", "", big, "AUTH_PASSWORD_FILE: " + big + " is longer than 64 KiB"},
      {"admin", "", empty, "AUTH_PASSWORD_FILE: " + empty + " holds no password"},
  };
  for (const Case& c : cases) {
    Result<std::optional<LoginCredentials>> login =
        ReadLoginSettings(c.user, c.password, c.file, DefaultFileSystem());
    ASSERT_FALSE(login.ok()) << c.message;
    EXPECT_EQ(login.error().message(), c.message);
  }
}

}  // namespace
}  // namespace mapkeeper
