#include "api/failed_logins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLogins::Clock;

// After every answer held back, the next failure comes once it was given.
constexpr auto kApart = FailedLogins::kMaxDelay;

LoginVerdict Now() { return {LoginVerdict::kAnswerNow, 0ms}; }
LoginVerdict Hold(std::chrono::milliseconds wait) { return {LoginVerdict::kHoldBack, wait}; }
LoginVerdict TooMany(std::chrono::seconds retry) { return {LoginVerdict::kTooMany, retry}; }

// The waits of "n" failures in a row from "address", "kApart" apart from
// "*at" on; "*at" ends after the last.
std::vector<long> WaitsOf(FailedLogins& failed, const std::string& address, int n,
                          Clock::time_point* at) {
  std::vector<long> waits;
  for (int i = 0; i < n; ++i, *at += kApart) {
    waits.push_back(failed.Count(address, *at).wait.count());
  }
  return waits;
}

TEST(DecideOnFailure, Table) {
  struct Case {
    int failures;
    Clock::duration held_for;
    bool over_budget;
    LoginVerdict want;
  };
  const Case cases[] = {
      {1, 0ms, false, Now()},
      {10, 0ms, false, Now()},
      {11, 0ms, false, Hold(500ms)},
      {12, 0ms, false, Hold(1000ms)},
      {13, 0ms, false, Hold(2000ms)},
      {14, 0ms, false, Hold(4000ms)},
      {100000, 0ms, false, Hold(4000ms)},
      // An answer still held back: refused at once, whatever the count.
      {1, 1ms, false, TooMany(1s)},
      {12, 1000ms, false, TooMany(1s)},
      {14, 3001ms, false, TooMany(4s)},
      {14, 3001ms, true, TooMany(4s)},
      // The budget of all addresses spent: every failure waits.
      {1, 0ms, true, Hold(FailedLogins::kBudgetDelay)},
      {11, 0ms, true, Hold(FailedLogins::kBudgetDelay)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideOnFailure(c.failures, c.held_for, c.over_budget), c.want)
        << c.failures << " " << c.held_for.count() << " " << c.over_budget;
  }
}

TEST(FailedLogins, TenFreeThenDoublingUpToFourSeconds) {
  FailedLogins failed;
  Clock::time_point at;
  EXPECT_EQ(WaitsOf(failed, "203.0.113.7", 16, &at),
            (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500, 1000, 2000, 4000, 4000, 4000}));
  // Thousands of failures later, still the cap.
  WaitsOf(failed, "203.0.113.7", 5000, &at);
  EXPECT_EQ(failed.Count("203.0.113.7", at), Hold(4000ms));
}

// Many connections of one address make one guess at a time: while its
// answer is held back, every other attempt is refused at once and counted.
TEST(FailedLogins, OneHeldBackAnswerPerAddress) {
  FailedLogins failed;
  Clock::time_point at;
  WaitsOf(failed, "203.0.113.7", 10, &at);
  EXPECT_EQ(failed.HeldBack("203.0.113.7", at), 0ms);
  EXPECT_EQ(failed.Count("203.0.113.7", at), Hold(500ms));
  EXPECT_EQ(failed.HeldBack("203.0.113.7", at + 100ms), 400ms);
  EXPECT_EQ(failed.Count("203.0.113.7", at + 100ms), TooMany(1s));
  EXPECT_EQ(failed.Count("203.0.113.7", at + 499ms), TooMany(1s));
  // Other addresses are not held up; the refused attempts counted.
  EXPECT_EQ(failed.HeldBack("198.51.100.1", at + 100ms), 0ms);
  EXPECT_EQ(failed.Count("203.0.113.7", at + 500ms), Hold(4000ms));
  EXPECT_EQ(failed.Count("203.0.113.7", at + 3s), TooMany(2s));
}

TEST(FailedLogins, BeyondTheBudgetOfAllAddressesEveryFailureWaits) {
  FailedLogins failed;
  const Clock::time_point start;
  // Each address below its own free count, all within a minute.
  for (size_t i = 0; i < FailedLogins::kBudget; ++i) {
    ASSERT_EQ(failed.Count("10.0.0." + std::to_string(i % 50), start + i * 100ms), Now()) << i;
  }
  EXPECT_EQ(failed.Count("10.0.1.1", start + 20s), Hold(FailedLogins::kBudgetDelay));
  EXPECT_EQ(failed.Count("10.0.1.2", start + 59s), Hold(FailedLogins::kBudgetDelay));
  // A minute after the budget's oldest failures, answers come at once again.
  EXPECT_EQ(failed.Count("10.0.1.3", start + 60s + FailedLogins::kBudget * 100ms), Now());
}

TEST(FailedLogins, CountStartsAgainAMinuteAfterTheLatestFailure) {
  FailedLogins failed;
  Clock::time_point at;
  WaitsOf(failed, "203.0.113.7", 11, &at);
  at -= kApart;  // the eleventh's time
  // Failures less than a minute apart keep the count going...
  EXPECT_EQ(failed.Count("203.0.113.7", at + 59s).wait, 1000ms);
  EXPECT_EQ(failed.Count("203.0.113.7", at + 118s).wait, 2000ms);
  // ...a minute's pause forgets it, and the address with it.
  EXPECT_EQ(failed.Count("198.51.100.1", at + 178s).wait, 0ms);
  EXPECT_EQ(failed.size(), 1u);
  at += 178s;
  EXPECT_EQ(WaitsOf(failed, "203.0.113.7", 11, &at).back(), 500);
}

TEST(FailedLogins, AddressesCountApartAndIpv6ByItsNetwork) {
  FailedLogins failed;
  Clock::time_point at;
  WaitsOf(failed, "2001:db8:1:2::1", 10, &at);
  const std::pair<const char*, long> cases[] = {
      {"2001:db8:1:2::1", 500},  {"2001:db8:1:2:ffff:ffff:ffff:ffff", 1000},  // the same /64
      {"2001:db8:1:3::1", 0},    {"203.0.113.7", 0},
      {"::ffff:203.0.113.8", 0}, {"", 0},  // unknown: counted apart from every address
  };
  for (const auto& [address, delay] : cases) {
    EXPECT_EQ(failed.Count(address, at).wait.count(), delay) << address;
    at += kApart;
  }
}

TEST(FailedLogins, ManyAddressesForgetTheOldestFirst) {
  // A budget never spent, so that the waits show each address's count.
  FailedLogins failed(/*budget=*/1 << 20);
  const Clock::time_point start;
  int next = 0;
  auto others = [&](size_t n, Clock::time_point at) {
    for (size_t i = 0; i < n; ++i) failed.Count("2001:db8:" + std::to_string(next++) + "::1", at);
  };
  for (int i = 0; i < 10; ++i) failed.Count("10.0.0.1", start);
  for (int i = 0; i < 10; ++i) failed.Count("10.0.0.2", start + 1s);
  others(FailedLogins::kMaxAddresses - 2, start + 2s);
  EXPECT_EQ(failed.size(), FailedLogins::kMaxAddresses);
  // A failure makes an address the newest...
  EXPECT_EQ(failed.Count("10.0.0.1", start + 3s), Hold(500ms));
  // ...so one address more forgets the other one.
  others(1, start + 3s);
  EXPECT_EQ(failed.Count("10.0.0.2", start + 4s), Now());
  EXPECT_EQ(failed.Count("10.0.0.1", start + 4s), Hold(1000ms));
  // A flood from many addresses stays within the bound.
  others(FailedLogins::kMaxAddresses * 2, start + 5s);
  EXPECT_EQ(failed.size(), FailedLogins::kMaxAddresses);
}

}  // namespace
}  // namespace mapkeeper
