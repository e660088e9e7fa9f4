#include "api/failed_logins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapkeeper {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLogins::Clock;

// The delays of "n" failures in a row from "address", all at "at".
std::vector<long> DelaysOf(FailedLogins& failed, const std::string& address, int n,
                           Clock::time_point at) {
  std::vector<long> delays;
  for (int i = 0; i < n; ++i) delays.push_back(failed.Count(address, at).count());
  return delays;
}

TEST(FailedLogins, TenFreeThenDoublingUpToFourSeconds) {
  FailedLogins failed;
  const Clock::time_point start;
  EXPECT_EQ(DelaysOf(failed, "203.0.113.7", 16, start),
            (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500, 1000, 2000, 4000, 4000, 4000}));
  // Thousands of failures later, still the cap.
  for (int i = 0; i < 5000; ++i) failed.Count("203.0.113.7", start);
  EXPECT_EQ(failed.Count("203.0.113.7", start), 4000ms);
}

TEST(FailedLogins, CountStartsAgainAMinuteAfterTheLatestFailure) {
  FailedLogins failed;
  const Clock::time_point start;
  DelaysOf(failed, "203.0.113.7", 11, start);
  // Failures less than a minute apart keep the count going...
  EXPECT_EQ(failed.Count("203.0.113.7", start + 59s), 1000ms);
  EXPECT_EQ(failed.Count("203.0.113.7", start + 118s), 2000ms);
  // ...a minute's pause forgets it, and the address with it.
  EXPECT_EQ(failed.Count("198.51.100.1", start + 178s), 0ms);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(DelaysOf(failed, "203.0.113.7", 11, start + 178s).back(), 500);
}

TEST(FailedLogins, AddressesCountApartAndIpv6ByItsNetwork) {
  FailedLogins failed;
  const Clock::time_point start;
  DelaysOf(failed, "2001:db8:1:2::1", 10, start);
  const std::pair<const char*, long> cases[] = {
      {"2001:db8:1:2::1", 500},  {"2001:db8:1:2:ffff:ffff:ffff:ffff", 1000},  // the same /64
      {"2001:db8:1:3::1", 0},    {"203.0.113.7", 0},
      {"::ffff:203.0.113.8", 0}, {"", 0},  // unknown: counted apart from every address
  };
  for (const auto& [address, delay] : cases) {
    EXPECT_EQ(failed.Count(address, start).count(), delay) << address;
  }
}

TEST(FailedLogins, ManyAddressesForgetTheOldestFirst) {
  FailedLogins failed;
  const Clock::time_point start;
  int next = 0;
  auto others = [&](size_t n, Clock::time_point at) {
    for (size_t i = 0; i < n; ++i) failed.Count("2001:db8:" + std::to_string(next++) + "::1", at);
  };
  DelaysOf(failed, "10.0.0.1", 10, start);
  DelaysOf(failed, "10.0.0.2", 10, start + 1s);
  others(FailedLogins::kMaxAddresses - 2, start + 2s);
  EXPECT_EQ(failed.size(), FailedLogins::kMaxAddresses);
  // A failure makes an address the newest...
  EXPECT_EQ(failed.Count("10.0.0.1", start + 3s), 500ms);
  // ...so one address more forgets the other one.
  others(1, start + 3s);
  EXPECT_EQ(failed.Count("10.0.0.2", start + 3s), 0ms);
  EXPECT_EQ(failed.Count("10.0.0.1", start + 3s), 1000ms);
  // A flood from many addresses stays within the bound.
  others(FailedLogins::kMaxAddresses * 2, start + 4s);
  EXPECT_EQ(failed.size(), FailedLogins::kMaxAddresses);
}

}  // namespace
}  // namespace mapkeeper
